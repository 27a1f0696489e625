#pragma once
// The JSON Schemas (draft 2020-12) of the documents `boundary inspect` and `boundary check`
// read and write, as `boundary schema` prints them.

#include "records/json.hpp"

namespace korvel::boundary {

records::Value schema_document();

}  // namespace korvel::boundary
