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

    // Test seam: when set, every box that info() opens is answered by the hook once its modal loop runs:
    // the hook gets the message and returns true to press "Yes", false to press "No". Null removes it.
    using AnswerHook = std::function<bool(const QString& text)>;
    static void setAnswerHook(AnswerHook hook);

private:
    std::unique_ptr<Ui_KLMessageBox> m_ui;
    bool m_isYes = false;
};
