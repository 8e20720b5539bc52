#pragma once

#include <QString>

#include <array>
#include <functional>

// The bound of devcloud's whole log: what all connections, members and callers together may make it
// write in an interval, whatever each one's own bound. Lines are counted in bytes, as written, against
// the budget of their pool; a line over its pool's budget is left out, and once the interval is over
// one line counts what was left out and the next interval starts afresh (no penalty outlasts it).
//
// Pools keep one kind of line from crowding out another: strangers' connections cannot hide the
// lessons' joins and leaves, the live service cannot hide the school's lines, and nothing hides a
// password-reset code.
//
// Not thread-safe: DevcloudLog calls it under its lock.
class LiveLogBudget
{
public:
    enum class Pool
    {
        // Joins, leaves and mute changes of members the service vouched for (LiveEventLog's lines).
        Members,
        // Lines about connections and requests that anyone may cause, credentials or not: the live
        // service's handshakes, refusals and floods, and the HTTPS server's refused requests.
        Connections,
        // The live service's own state, each line bounded where it is written (once per run of
        // failures, once per 10 s): that it cannot accept, runs short of descriptors, drops the
        // connections that have not logged in. A flood of connections' lines cannot hide these.
        Service,
        // The school services over HTTPS: what their callers did (logins, lessons entered, resets).
        School,
        // The password-reset codes the school writes to the log in place of a text message: the
        // school bounds them per caller, and its other lines cannot crowd them out.
        Codes,
        // Anything else the process logs (Qt's own warnings among them).
        Process,
    };
    static constexpr int kPools = 6;

    // nowMs: monotonic milliseconds.
    explicit LiveLogBudget(std::function<qint64()> nowMs);

    // True when a line of `bytes` in `pool` may be written now; otherwise it is counted as left out.
    bool admit(Pool pool, qint64 bytes);

    // When the interval is over: starts the next one and returns the line that counts what the one
    // over left out (empty when it left nothing out, or when it is not over yet).
    QString endIntervalIfOver();
    // The same, whether the interval is over or not (the log ends: what it left out is said all the same).
    QString endInterval();

    // Bytes of each pool per interval. Together, with the counting line, at most 1 MB in any minute:
    // a minute touches at most 7 intervals of 10 s.
    static qint64 budgetBytes(Pool pool);
    static constexpr int kIntervalMs = 10000;

    // The pool the lines logged on this thread belong to while a Scope lives, where the category
    // alone does not tell (a member's event lines share the live service's category).
    class Scope
    {
    public:
        explicit Scope(Pool pool);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // The innermost Scope's pool on this thread, or `otherwise` when none lives.
        static Pool current(Pool otherwise);

    private:
        int m_previous;
    };

private:
    struct Tally
    {
        qint64 bytes = 0;
        qint64 leftOutLines = 0;
    };

    std::function<qint64()> m_nowMs;
    qint64 m_intervalStartMs;
    std::array<Tally, kPools> m_tallies{};
};
