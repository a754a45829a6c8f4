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

// Conversion of base.ini, parameters.ini and settings.ini into the structure tree
// (structure_from_base_ini_pre and its signal-name and JSON helpers) belongs here.

}  // namespace msim::config
