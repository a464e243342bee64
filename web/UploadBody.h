#pragma once

#include <rapidjson/document.h>

#include "http/WebModule.h"

namespace web {

// Parses an upload's body as a JSON document where it lies: its strings stay in the request's body, which
// must outlive the document, and the picture's Base64 text may later be decoded over itself. Throws
// rtl::EConvertError when the body is not UTF-8, not a JSON object, holds too many values, or has no object
// under "Request".
rapidjson::Document ParseUploadBody(const http::WebRequest& request);

}  // namespace web
