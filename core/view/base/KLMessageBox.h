#pragma once

#include "KLCommonDialog.h"

#include <functional>
#include <memory>

class Ui_KLMessageBox;

// The program's one modal question and notice box: "Tips", the message, "No" and "Yes".
// Main thread only.
class KLMessageBox : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLMessageBox(QWidget* parent);
    ~KLMessageBox() override;

    void setText(const QString& text);
    bool getIsYes() const;

    // Runs a box with the text modally; true when "Yes" was pressed. Other slots run while it is open.
    static bool info(const QString& text);

    // Shows a message modally with one button ("OK") that closes it: for what is only said, not asked.
    static void tell(const QString& text);

    // Test seam: when set, every box that info() or tell() opens is answered by the hook once its modal
    // loop runs: the hook gets the message and returns true to press "Yes", false to press "No" (a box
    // of tell() is closed by its one button whatever the hook returns). Null removes it.
    using AnswerHook = std::function<bool(const QString& text)>;
    static void setAnswerHook(AnswerHook hook);

private:
    void run(const QString& text);

    std::unique_ptr<Ui_KLMessageBox> m_ui;
    bool m_isYes = false;
};
