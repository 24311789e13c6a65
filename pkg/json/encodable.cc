/*
 * Encodes into a fresh writer; on error the partial text is dropped.
 */
#include "pkg/json/encodable.h"

namespace hostagent::json {

Result<std::string> Marshal(const Encodable& v) {
  Writer w;
  v.WriteTo(w);
  if (w.err()) return {std::string(), w.err()};
  return {w.Take(), Error()};
}

}  // namespace hostagent::json
