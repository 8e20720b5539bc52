#pragma once

#include <QString>

// The scripts the program runs in a courseware page, and the gate for scripts that arrive from a peer.
//
// A received "pptcontrol" message carries a script text. Running it as it stands would let any peer
// run arbitrary script in every participant's page, so a receiver only accepts the forms this class
// builds itself: parse() recognises one of them exactly as the builders write it and text() rebuilds
// the script from the parsed parts. Anything else is refused.
//
// An element id goes into the script as the body of a JavaScript string literal in one canonical
// form: letters A-Z and a-z, digits, "_" and "-" as they are, every other UTF-16 unit as "\u" and four
// lower-case hexadecimal digits. A page's own ids may hold dots, CJK characters or quotes; escaped
// they can never end the literal, and the wire text stays within the same few characters, so parse()
// accepts an own script whatever its id while refusing every raw form of such an id. Pure functions;
// any thread.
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

    // The script of each form. An id that is not usable (see isUsableId) gives an Invalid script
    // (empty text).
    static KLPageScript prev();
    static KLPageScript next();
    static KLPageScript jumpToAnim(int step, int page);
    static KLPageScript play(const QString& elementId);
    static KLPageScript pause(const QString& elementId);
    static KLPageScript stopAndRewind(const QString& elementId);
    static KLPageScript silence(const QString& elementId);

    // Recognises script as exactly one of the forms above, as the builders write it; Invalid for
    // anything else (other spacing, extra statements, an id not in the canonical form, numbers out of
    // int range).
    static KLPageScript parse(const QString& script);

    // True for 1 to 64 characters, each a letter A-Z or a-z, a digit, "_" or "-": ids that may also
    // name a file of the package.
    static bool isElementId(const QString& id);
    // True for 1 to 64 UTF-16 units, none a control character or ASCII white space (no element of a
    // page has such an id): the ids a script can be built for.
    static bool isUsableId(const QString& id);
    // The id as the body of the script's string literal, in the canonical form above.
    static QString escapedId(const QString& id);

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
