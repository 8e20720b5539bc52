#pragma once

class LiveTokens;
class LoginGuard;
class RequestLog;
class SchoolClock;
class SchoolSecrets;
class SchoolStore;
class SessionTable;
class VerificationCodes;

// What the API handlers share; owned by SchoolServer, which outlives every handler call.
struct SchoolContext
{
    SchoolStore* store = nullptr;
    SessionTable* sessions = nullptr;
    VerificationCodes* codes = nullptr;
    LoginGuard* logins = nullptr;
    const SchoolClock* clock = nullptr;
    const SchoolSecrets* secrets = nullptr;
    const LiveTokens* liveTokens = nullptr; // the live service's, so it accepts what is issued here
    RequestLog* log = nullptr;
};
