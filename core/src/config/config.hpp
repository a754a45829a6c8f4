#pragma once
// Configuration import: the structure tree from the structure file (structure.hjson) or from the
// control system's INI files.
#include "base/lib.hpp"

#include <string>

namespace msim::config {

// Reads the structure file into the structure tree (members in file order). Fatal errors:
// "cannot read {path}: {error}" (missing, unreadable or not UTF-8), "cannot parse HJSON {path}:
// {error}" and "HJSON root must be an object in {path}". Logs nothing on success.
json structure_from_hjson(const std::string& path);

// Builds the structure tree from the control system's base.ini, parameters.ini and settings.ini
// (the stages are in config/import/). Fatal errors: "cannot read {path}: {error}" and
// "cannot parse {path}: {error}" for each file; parameters.ini is read only after the stages
// before its own have run.
json structure_from_base_ini_pre(const std::string& base_path, const std::string& parameters_path,
                                 const std::string& settings_path);

}  // namespace msim::config
