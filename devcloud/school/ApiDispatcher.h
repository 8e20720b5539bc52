#pragma once

#include "ApiCall.h"
#include "ApiReply.h"
#include "SchoolContext.h"

#include <functional>
#include <string>

namespace httplib {
class Server;
struct Request;
} // namespace httplib

// Registers API endpoints on the HTTPS server and runs the steps every call shares: record the
// request, read the JSON body, check the "Auth-Token", call the handler and answer its envelope.
class ApiDispatcher
{
public:
    enum class Access
    {
        Public,     // no token needed
        AnySession, // any token, the anonymous one of a password reset included
        Account     // the token of an account
    };
    enum class Body
    {
        Object,       // a JSON object
        EmptyOrObject // no bytes at all, or a JSON object
    };
    using Handler = std::function<ApiReply(const ApiCall&)>;

    explicit ApiDispatcher(const SchoolContext& context);

    void post(httplib::Server& server, const std::string& pattern, Access access, Body body, Handler handler) const;
    void get(httplib::Server& server, const std::string& pattern, Access access, Handler handler) const;

    // The envelope of a refusal for a field that is missing or of the wrong type.
    static ApiReply badField(const char* key, const char* kind);

private:
    ApiReply dispatch(const httplib::Request& request, Access access, bool readBody, Body body,
                      const Handler& handler) const;

    SchoolContext m_context;
};
