// Live view of every node. Compiled in the browser (JSX); redrawn from each event of the stream.

function expandAll() {
  var all = document.getElementsByTagName("details");
  for (var i = 0; i < all.length; i++) {
    all[i].setAttribute("open", "true");
  }
}

function collapseAll() {
  var all = document.getElementsByTagName("details");
  for (var i = 0; i < all.length; i++) {
    all[i].removeAttribute("open");
  }
}

// Enter in an override input sends "{node url}/override/{key}/{value}". Every segment is encoded
// so that a value holding "/", "?", "#" or "%" reaches the server as typed.
function on_key_down(url, event) {
  if (event.keyCode !== 13) {
    return;
  }
  console.log("on_key_down", url);
  var key = event.target.getAttribute("data-override-name");
  var value = event.target.value;
  var target = url + "/override/" + encodeURIComponent(key) + "/" + encodeURIComponent(value);
  $.ajax({
    url: target,
    dataType: "text",
    timeout: 5000,
    success: function () {
      console.log(url, "ok");
    },
    error: function (xhr, status, error) {
      console.log(url, status, error);
    }
  });
}

var ExpandAllButton = React.createClass({
  render: function () {
    return <button onClick={expandAll}>expand all</button>;
  }
});

var CollapseAllButton = React.createClass({
  render: function () {
    return <button onClick={collapseAll}>collapse all</button>;
  }
});

var Node = React.createClass({
  render: function () {
    var url = this.props.url;
    var value = this.props.value || {};
    var overrides = value.overrides || {};
    var lines = Object.keys(overrides).map(function (key) {
      return (
        <div key={key}>
          {key}: {JSON.stringify(overrides[key], null, 2)}{" "}
          <input type="text" size="1" data-override-name={key}
                 onKeyDown={function (event) { on_key_down(url, event); }} />
        </div>
      );
    });
    return (
      <div className="node">
        {"/" + this.props.name}:
        <details>
          <summary>...</summary>
          <pre>{JSON.stringify(value.info, null, 2)}</pre>
          <div className="overrides">{lines}</div>
        </details>
      </div>
    );
  }
});

var Main = React.createClass({
  render: function () {
    var data = this.props.data || {};
    var names = Object.keys(data).sort();
    var nodes = names.map(function (name) {
      var url = "/" + encodeURIComponent(name);
      return <Node key={name} name={name} url={url} value={data[name]} />;
    });
    return (
      <div>
        <h1>simulator</h1>
        <ExpandAllButton />
        <CollapseAllButton />
        <div className="main">{nodes}</div>
      </div>
    );
  }
});

var source = new EventSource("stream");
source.onmessage = function (event) {
  ReactDOM.render(<Main data={JSON.parse(event.data)} />, document.getElementById("content"));
};
