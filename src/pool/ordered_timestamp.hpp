#pragma once
// Timestamps stored in slot records and maintenance claims are compared as text, which orders
// them in time only in the one 24-character form YYYY-MM-DDTHH:MM:SS.mmmZ.

#include <string>

#include "error/error.hpp"

namespace korvel::pool {

// The text back when it has exactly that shape (only the shape is tested), else invalid input
// "{text quoted} is not a timestamp this build can order by (RFC3339, millisecond, UTC)".
Result<std::string> ordered_timestamp(std::string text);

}  // namespace korvel::pool
