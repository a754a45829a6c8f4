// Plant-wide nodes: "General", "Final" and "Other".
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

namespace msim::config {

json add_general(ImportSources& sources, json tree) {
  json entry = json::object();
  set(entry, "_type", "General");
  set(entry, "sig_pc", opt_str(get_di_sig(sources.base, "I_PC")));
  // Only a hint for people reading the tree; the General node does not use it.
  set(entry, "__plant_name", opt_str(sources.base.get("General", "Application")));
  set(tree, "General", std::move(entry));
  return tree;
}

json add_final(ImportSources&, json tree) {
  set(tree, "Final", json{{"_type", "Final"}});
  return tree;
}

json add_other(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const auto [fuse_ok, fuse_not_ok] = sig_to_pos_and_neg(get_di_sig(base, "I_CnvFuseOK"));
  json entry = json::object();
  set(entry, "_type", "Other");
  set(entry, "sig_powering_off", opt_str(get_di_sig(base, "I_PoweringOff")));
  set(entry, "sig_other_malfunction", opt_str(get_di_sig(base, "I_OtherMalfunction")));
  set(entry, "sig_cnv_fuse_ok", opt_str(fuse_ok));
  set(entry, "sig_cnv_fuse_not_ok", opt_str(fuse_not_ok));
  // The free-path input is written under one key or the other, never as null.
  const auto [freepath, freepath_inv] = sig_to_pos_and_neg(get_di_sig(base, "I_FreePath"));
  if (freepath) set(entry, "sig_freepath", *freepath);
  if (freepath_inv) set(entry, "sig_freepath_inv", *freepath_inv);
  set(tree, "Other", std::move(entry));
  return tree;
}

}  // namespace msim::config
