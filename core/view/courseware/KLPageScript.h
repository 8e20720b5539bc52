#pragma once

#include <QString>

// The scripts the program runs in a courseware page, and the gate for scripts that arrive from a peer.
//
// A received "pptcontrol" message carries a script text. Running it as it stands would let any peer
// run arbitrary script in every participant's page, so a receiver only accepts the forms this class
// builds itself: parse() recognises one of them, with element ids of letters, digits, "_" and "-"
// (1 to 64 characters) and decimal page and step numbers, and text() rebuilds the script from the
// parsed parts. Anything else is refused. Pure functions; any thread.
class KLPageScript
{
public:
    enum class Kind
    {
        Invalid,
        Prev,          // previous step or page
        Next,          // next step or page
        JumpToAnim,    // go to a step of a page
        Play,          // start an element
        Pause,         // pause an element
        StopAndRewind, // pause an element and rewind it
        Silence,       // rewind, mute and pause an element
    };

    static constexpr int kMaxIdChars = 64;

    // The script of each form. An element id that is not valid gives an Invalid script (empty text).
    static KLPageScript prev();
    static KLPageScript next();
    static KLPageScript jumpToAnim(int step, int page);
    static KLPageScript play(const QString& elementId);
    static KLPageScript pause(const QString& elementId);
    static KLPageScript stopAndRewind(const QString& elementId);
    static KLPageScript silence(const QString& elementId);

    // Recognises script as exactly one of the forms above; Invalid for anything else (other
    // spacing, extra statements, an id with other characters, numbers out of int range).
    static KLPageScript parse(const QString& script);

    // True for 1 to 64 characters, each a letter A-Z or a-z, a digit, "_" or "-".
    static bool isElementId(const QString& id);

    Kind kind() const { return m_kind; }
    bool isValid() const { return m_kind != Kind::Invalid; }
    QString elementId() const { return m_elementId; }
    int step() const { return m_step; }
    int page() const { return m_page; }

    // The script text built from the parts; empty for Invalid.
    QString text() const;

private:
    KLPageScript() = default;
    static KLPageScript element(Kind kind, const QString& elementId);

    Kind m_kind = Kind::Invalid;
    QString m_elementId;
    int m_step = 0;
    int m_page = 0;
};
