// The engine's status codes: one fixed table from code to text, shared by every part of the engine.
#pragma once

#include <map>
#include <string>

namespace ovra::qel {

using QelStatus = int;

// Read-only table, built once before main and never changed.
const std::map<int, std::string>& qelStatusTable();

// The table's text for the code; "Unknown status" for any code that is not in it.
const std::string& qelStatusText(int code);

}  // namespace ovra::qel
