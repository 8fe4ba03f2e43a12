// One request as a CGI program gets it (RFC 3875, the part WHM uses) and
// its answer as a CGI program writes it: the environment's
// REQUEST_METHOD, QUERY_STRING, SCRIPT_NAME, CONTENT_TYPE, CONTENT_LENGTH
// (the most bytes of the body read), REMOTE_ADDR and HTTP_* (the request's
// headers), the body on standard input; out a "Status:" line, the headers
// and the body.
//
// Thread safety: pure functions; the reader is called on the calling
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webui/http.h"

namespace kelbo::webui {

using CGIEnv = std::vector<std::pair<std::string, std::string>>;

// The environment as name, value pairs (entries without "=" left out).
CGIEnv EnvironmentOf(char** envp);

// The request of env. read(n) gives at most n bytes of the body (fewer at
// its end); it is asked for CONTENT_LENGTH bytes, or max_body + 1 when that
// is larger, so an over-long body shows as one. A missing or bad
// CONTENT_LENGTH means no body. HTTP_X_CSRF_TOKEN becomes the header
// "X-Csrf-Token" (names are compared without regard to case).
Request FromCGI(const CGIEnv& env, const std::function<std::string(size_t)>& read, size_t max_body);

// The answer: "Status: 200 OK", each header, a blank line and (unless head)
// the body, lines ended by CR LF.
std::string ToCGI(const Response& r, bool head);

}  // namespace kelbo::webui
