/*
 * Implements a frameless modal box whose two buttons record the answer in m_isYes and close it.
 * info() and tell() build a parentless box on the stack, run it and read the answer after exec()
 * returns. A process-wide answer hook, when set, answers each box by clicking one of its buttons
 * once the modal loop is running.
 */
#include "KLMessageBox.h"

#include "ui_KLMessageBox.h"

#include <QTimer>

namespace {

KLMessageBox::AnswerHook& answerHook()
{
    // One hook for all boxes, kept in a function-local static so it exists before the first box is
    // built.
    static KLMessageBox::AnswerHook hook;
    return hook;
}

} // namespace

KLMessageBox::KLMessageBox(QWidget* parent) : KLCommonDialog(parent), m_ui(new Ui_KLMessageBox)
{
    m_ui->setupUi(this);
    setFixedSize(388, 170); // long messages wrap; the box never grows
    setFrameLess();
    connect(m_ui->btnYes, &QPushButton::clicked, this, [this] {
        m_isYes = true;
        close();
    });
    connect(m_ui->btnCancel, &QPushButton::clicked, this, [this] {
        m_isYes = false;
        close();
    });
}

KLMessageBox::~KLMessageBox() = default;

void KLMessageBox::setText(const QString& text)
{
    // Questions carry peers' names and server texts: never read as markup.
    m_ui->labelContent->setTextFormat(Qt::PlainText);
    m_ui->labelContent->setText(text);
}

bool KLMessageBox::getIsYes() const
{
    return m_isYes;
}

void KLMessageBox::setAnswerHook(AnswerHook hook)
{
    answerHook() = std::move(hook);
}

void KLMessageBox::run(const QString& text)
{
    setText(text);
    if (answerHook()) {
        // Answered from inside the modal loop, through the buttons, as a user would.
        const AnswerHook hook = answerHook();
        // A zero-delay timer fires only once exec() below runs its event loop, so the click
        // reaches a live modal box.
        QTimer::singleShot(0, this, [this, hook, text] {
            // In a box from tell() Cancel is hidden, so Yes is clicked whatever the hook returns.
            if (hook(text) || m_ui->btnCancel->isHidden())
                m_ui->btnYes->click();
            else
                m_ui->btnCancel->click();
        });
    }
    exec();
}

bool KLMessageBox::info(const QString& text)
{
    KLMessageBox box(nullptr);
    box.run(text);
    return box.getIsYes();
}

void KLMessageBox::tell(const QString& text)
{
    KLMessageBox box(nullptr);
    box.m_ui->btnCancel->hide();
    box.m_ui->btnYes->setText(tr("OK"));
    box.run(text);
}
