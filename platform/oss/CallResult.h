#pragma once

#include <string>
#include <utility>

namespace oss {

// Why a call failed: the service's error code (or one of the client's own: "NetworkError",
// "RequestDisabled", "SdkNotInitialized", "FileNotFound", "InvalidArgument", "InvalidResponse"), a message
// for the log, the id the service gave the request (empty when none answered) and the HTTP status (0 when
// none).
class CallFailure
{
public:
    CallFailure() = default;
    CallFailure(std::string code, std::string message, std::string requestId = std::string(), int httpStatus = 0)
        : m_code(std::move(code)), m_message(std::move(message)), m_requestId(std::move(requestId)),
          m_httpStatus(httpStatus)
    {
    }

    const std::string& code() const { return m_code; }
    const std::string& message() const { return m_message; }
    const std::string& requestId() const { return m_requestId; }
    int httpStatus() const { return m_httpStatus; }

private:
    std::string m_code;
    std::string m_message;
    std::string m_requestId;
    int m_httpStatus = 0;
};

// The outcome of one call: its value, or why it failed.
template <typename T> class CallResult
{
public:
    CallResult(T value) : m_ok(true), m_value(std::move(value)) {}
    CallResult(CallFailure failure) : m_ok(false), m_failure(std::move(failure)) {}

    bool succeeded() const { return m_ok; }
    // Meaningful only when succeeded().
    const T& value() const { return m_value; }
    // Meaningful only when !succeeded().
    const CallFailure& failure() const { return m_failure; }

private:
    bool m_ok = false;
    T m_value{};
    CallFailure m_failure;
};

} // namespace oss
