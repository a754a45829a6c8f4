// Stages of the import that are not built yet: each hands the tree on unchanged. A stage's
// definition here goes away when its own file defines it.
#include "config/import/stages.hpp"

namespace msim::config {

json add_chute(ImportSources&, json tree) { return tree; }
json add_additional_water(ImportSources&, json tree) { return tree; }

}  // namespace msim::config
