// Chat rows: the list model's roles and notices, the delegate's geometry and painting, and the
// double-click copy.
#include "KLChatDelegate.h"
#include "KLChatInfo.h"
#include "KLChatModel.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTest>

namespace {

// Builds a line with only its text and its side set; every row these tests push comes from here,
// so any other KLChatInfo field keeps its default.
KLChatInfo line(const QString& text, bool mine)
{
    KLChatInfo info;
    info.text = text;
    info.mine = mine;
    return info;
}

// Only the rect is set, so every rectangle the delegate derives follows option.rect alone;
// geometry uses a non-zero top to show rects are placed relative to it.
QStyleOptionViewItem rowOption(const QRect& rect)
{
    QStyleOptionViewItem option;
    option.rect = rect;
    return option;
}

// The model's rows in a shown list as wide as the chat window's.
bool showRows(QListView* view, KLChatModel* model, KLChatDelegate* delegate)
{
    // The delegate is set on the view after the model, and both are only borrowed: the caller
    // keeps them alive for as long as the view is shown.
    view->setModel(model);
    view->setItemDelegate(delegate);
    view->resize(320, 400);
    view->show();
    // Returns false when the window is never exposed, so callers wrap it in QVERIFY; visualRect
    // and the mouse events below need a view that is shown and laid out.
    return QTest::qWaitForWindowExposed(view);
}

} // namespace

// Each test function builds its own model and delegate, so no rows carry over between functions;
// each _data slot feeds the rows of the function with the same name.
class tst_KLChatRows : public QObject
{
    Q_OBJECT

private slots:
    void modelRoles_data();
    void modelRoles();
    void foreignVariantReadsAsEmptyLine();
    void modelNotices();
    void geometry_data();
    void geometry();
    void listLaysOutRowsAtTheirHint();
    void paintFillsBubbleAndBadge_data();
    void paintFillsBubbleAndBadge();
    void doubleClickCopiesExactText_data();
    void doubleClickCopiesExactText();
};

// Only UserRole and EditRole are expected to hand the line back as a KLChatInfo. Display, tool
// tip, any other role and any index outside rows 0..1 must give an invalid QVariant.
void tst_KLChatRows::modelRoles_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("holdsLine");

    QTest::newRow("user role, first row") << 0 << int(Qt::UserRole) << true;
    QTest::newRow("edit role, last row") << 1 << int(Qt::EditRole) << true;
    QTest::newRow("display role") << 0 << int(Qt::DisplayRole) << false;
    QTest::newRow("tool tip role") << 0 << int(Qt::ToolTipRole) << false;
    QTest::newRow("user role + 1") << 0 << int(Qt::UserRole + 1) << false;
    // With two rows pushed, rows 2 and -1 make model.index return an invalid index, so data() has
    // to cope with one and answer nothing.
    QTest::newRow("row past the end") << 2 << int(Qt::UserRole) << false;
    QTest::newRow("row -1") << -1 << int(Qt::UserRole) << false;
}

void tst_KLChatRows::modelRoles()
{
    QFETCH(int, row);
    QFETCH(int, role);
    QFETCH(bool, holdsLine);

    KLChatModel model;
    model.push(line("first", true));
    model.push(line("<b>second</b>", false));
    QCOMPARE(model.rowCount(), 2);
    // Checks the type is known to the meta-type system by name; the variant round trip below
    // depends on that.
    QVERIFY(QMetaType::type("KLChatInfo") != QMetaType::UnknownType);

    const QVariant value = model.data(model.index(row), role);
    QCOMPARE(value.isValid(), holdsLine);
    if (holdsLine) {
        QVERIFY(value.canConvert<KLChatInfo>());
        const KLChatInfo info = value.value<KLChatInfo>();
        // Markup comes back exactly as pushed: the model neither strips nor escapes it.
        QCOMPARE(info.text, row == 0 ? QString("first") : QString("<b>second</b>"));
        QCOMPARE(info.mine, row == 0);
    }
    // Rows are enabled but never editable, so the view's double-click edit trigger has no editor
    // to open.
    QVERIFY(model.flags(model.index(0)).testFlag(Qt::ItemIsEnabled));
    QVERIFY(!model.flags(model.index(0)).testFlag(Qt::ItemIsEditable));
}

void tst_KLChatRows::foreignVariantReadsAsEmptyLine()
{
    // A QVariant holding a QString cannot convert to KLChatInfo, so value<>() yields a
    // default-constructed line: empty text, mine false.
    const KLChatInfo info = QVariant(QStringLiteral("not a line")).value<KLChatInfo>();
    QCOMPARE(info.text, QString());
    QCOMPARE(info.mine, false);
}

void tst_KLChatRows::modelNotices()
{
    KLChatModel model;
    // rowsInserted carries (parent, first, last). The second push must announce row 1 as both
    // first and last, which means one insertion per push.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    model.push(line("a", true));
    model.push(line("b", false));
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(inserted.at(1).at(1).toInt(), 1);
    QCOMPARE(inserted.at(1).at(2).toInt(), 1);

    // update() must announce the whole range in one dataChanged, from row 0 to row 1, without
    // adding or removing rows.
    model.update();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
    QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 1);
    QCOMPARE(model.rowCount(), 2);

    // clear() resets the model in one go (one modelReset) rather than removing rows, and rowCount
    // drops to 0.
    model.clear();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 0);
}

void tst_KLChatRows::geometry_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("mine");
    QTest::addColumn<bool>("wraps");

    // 120 W's with no space leave no word break, so the delegate has to break inside the word to
    // keep within width - 140.
    const QString longWord = QString(120, QLatin1Char('W'));
    QTest::newRow("short word, own, 320") << 320 << "hi" << true << false;
    QTest::newRow("short word, other, 320") << 320 << "hi" << false << false;
    QTest::newRow("short word, own, 500") << 500 << "hello" << true << false;
    QTest::newRow("long word wraps inside itself, own") << 320 << longWord << true << true;
    QTest::newRow("long word wraps inside itself, other") << 320 << longWord << false << true;
    QTest::newRow("long sentence, other, 400")
        << 400 << QString("one two three four five six seven eight nine ten eleven twelve").repeated(3) << false
        << true;
    // Measured as the literal characters: the unwrapped check compares against the advance of the
    // whole string with its tags, not of a bold x.
    QTest::newRow("markup measured as written") << 320 << "<b>x</b>" << false << false;
}

void tst_KLChatRows::geometry()
{
    QFETCH(int, width);
    QFETCH(QString, text);
    QFETCH(bool, mine);
    QFETCH(bool, wraps);

    KLChatModel model;
    model.push(line(text, mine));
    KLChatDelegate delegate;
    // Every expected rect below comes from QFontMetrics of this font, so the checks hold only
    // while the delegate keeps a 14 px font of this family.
    QCOMPARE(delegate.font().pixelSize(), 14);
    QCOMPARE(delegate.font().family(), QString("Microsoft YaHei"));
    const QFontMetrics metrics(delegate.font());
    // A top of 37 shows every rect is offset by option.rect.top(). The option's height of 60 does
    // not enter the result: the hint is bh + 30 whatever the height.
    const int top = 37;
    const QStyleOptionViewItem option = rowOption(QRect(0, top, width, 60));
    const QModelIndex index = model.index(0);

    // Three rects, read by the delegate's Bubble, Text and Badge enumerators.
    const QVector<QRect> rects = delegate.getRenderRect(option, index);
    QCOMPARE(rects.size(), 3);
    const QRect bubble = rects.at(KLChatDelegate::Bubble);
    const QRect textRect = rects.at(KLChatDelegate::Text);
    const QRect badge = rects.at(KLChatDelegate::Badge);
    const int bw = textRect.width();
    const int bh = textRect.height();

    // Wrapped text may use at most width - 140 px, so 180 px at 320. The lower bound, 180 -
    // maxWidth, shows the text wrapped no earlier than the widest glyph requires.
    if (wraps) {
        QVERIFY2(bw <= width - 140, qPrintable(QString::number(bw)));
        QVERIFY(bw > width - 140 - metrics.maxWidth());
        QVERIFY(bh >= 2 * metrics.height());
    } else {
        QCOMPARE(bh, metrics.height());
        // One unwrapped line: its advance, give or take the pixel the bounding box may round up.
        QVERIFY2(qAbs(bw - metrics.horizontalAdvance(text)) <= 1, qPrintable(QString::number(bw)));
    }

    // The text sits 10 px inside its bubble on every side.
    QCOMPARE(bubble, textRect.adjusted(-10, -10, 10, 10));
    QCOMPARE(bubble.top(), top);
    QCOMPARE(badge.size(), QSize(30, 30));
    QCOMPARE(badge.top(), top);
    // Own lines sit at the right. At width 320 the badge spans 280..309, leaving 10 px to the
    // edge, and the bubble ends at 269, leaving a 10 px gap (270..279). The bubble starts at 250 -
    // bw, so it is bw + 20 wide.
    if (mine) {
        QCOMPARE(badge.left(), width - 40);
        QCOMPARE(badge.right(), width - 11);
        QCOMPARE(bubble.left(), width - bw - 70);
        QCOMPARE(bubble.right(), width - 51);
    } else {
        // Other lines mirror this at the left: badge 10..39, a gap over 40..49, bubble from 50,
        // text 10 px in at 60.
        QCOMPARE(badge.left(), 10);
        QCOMPARE(badge.right(), 39);
        QCOMPARE(bubble.left(), 50);
        QCOMPARE(textRect.left(), 60);
    }
    // The hint takes the option's full width. Its height is the bubble's bh + 20 from the row's
    // top plus 10 px below it; for example, a 19 px line would give a 49 px row.
    QCOMPARE(delegate.sizeHint(option, index), QSize(width, bh + 30));
}

void tst_KLChatRows::listLaysOutRowsAtTheirHint()
{
    KLChatModel model;
    KLChatDelegate delegate;
    QListView view;
    QVERIFY(showRows(&view, &model, &delegate));

    // Rows are pushed after the view is shown, so the view must lay out rows it hears of through
    // rowsInserted, not only those present at setModel.
    model.push(line("hi", true));
    model.push(line(QString(120, QLatin1Char('W')), false));
    const QFontMetrics metrics(delegate.font());
    const QRect first = view.visualRect(model.index(0));
    const QRect second = view.visualRect(model.index(1));
    QCOMPARE(first.height(), metrics.height() + 30);
    // The row width follows the viewport, which is the option width the view hands to sizeHint.
    QCOMPARE(first.width(), view.viewport()->width());
    // Rows stack with no spacing. The 120-W row is at least two lines tall because the word cannot
    // fit on one line at this width.
    QCOMPARE(second.top(), first.bottom() + 1);
    QVERIFY(second.height() >= 2 * metrics.height() + 30);
}

void tst_KLChatRows::paintFillsBubbleAndBadge_data()
{
    QTest::addColumn<bool>("mine");
    QTest::addColumn<QColor>("fill");

    // The same colour must fill both the bubble and the badge: violet for own lines, white for
    // others.
    QTest::newRow("own line violet") << true << QColor(0xab, 0x7a, 0xff);
    QTest::newRow("other line white") << false << QColor(Qt::white);
}

void tst_KLChatRows::paintFillsBubbleAndBadge()
{
    QFETCH(bool, mine);
    QFETCH(QColor, fill);

    KLChatModel model;
    model.push(line("hello there", mine));
    KLChatDelegate delegate;
    const QStyleOptionViewItem option = rowOption(QRect(0, 0, 320, 80));
    const QVector<QRect> rects = delegate.getRenderRect(option, model.index(0));

    QImage image(320, 80, QImage::Format_ARGB32);
    // A grey that neither fill matches, so an undrawn pixel can be told apart.
    image.fill(QColor(59, 59, 59));
    {
        // Scoped so the painter has ended before the pixels are read.
        QPainter painter(&image);
        delegate.paint(&painter, option, model.index(0));
    }
    // Inside the bubble's padding and the badge's ring, away from text and outline.
    const QRect bubble = rects.at(KLChatDelegate::Bubble);
    // For another member's line the bubble starts at 50, so this reads x = 54, inside the padding
    // before the text at 60.
    QCOMPARE(image.pixelColor(bubble.left() + 4, bubble.center().y()), fill);
    const QRect badge = rects.at(KLChatDelegate::Badge);
    QCOMPARE(image.pixelColor(badge.center().x(), badge.top() + 3), fill);
    // The black outline.
    QCOMPARE(image.pixelColor(bubble.center().x(), bubble.top()).lightness() < 128, true);
    // Nothing is drawn between the badge and the bubble.
    const int gapX = mine ? bubble.right() + 5 : badge.right() + 5;
    // Five px past the bubble (own) or the badge (other) lands in their 10 px gap. For another
    // member's line, whose badge ends at 39, that is x = 44, which must stay grey.
    QCOMPARE(image.pixelColor(gapX, bubble.center().y()), QColor(59, 59, 59));
}

void tst_KLChatRows::doubleClickCopiesExactText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("mine");

    // Slashes, colons and dots must all reach the clipboard unchanged.
    QTest::newRow("address") << "https://logs.example.test/tolvane-log/a.zip" << false;
    // Leading and trailing spaces must survive, so nothing on the way to the clipboard trims them.
    QTest::newRow("spaces at both ends") << "  two  " << true;
    QTest::newRow("markup") << "<b>x</b>" << false;
    // Embedded and trailing newlines, shaped like the staff panel's attribute lines, must be
    // copied as they are.
    QTest::newRow("attribute lines") << "a:1\nb:2\n" << true;
}

void tst_KLChatRows::doubleClickCopiesExactText()
{
    QFETCH(QString, text);
    QFETCH(bool, mine);

    KLChatModel model;
    // The target row sits between two rows of the other side, so a click that hit a neighbour
    // would copy "before" or "after" instead.
    model.push(line("before", !mine));
    model.push(line(text, mine));
    model.push(line("after", !mine));
    KLChatDelegate delegate;
    QListView view;
    QVERIFY(showRows(&view, &model, &delegate));
    // A known value first: a double-click that copies nothing leaves "unchanged", and the
    // comparison fails rather than passing on stale clipboard text.
    QApplication::clipboard()->setText(QStringLiteral("unchanged"));

    const QRect row = view.visualRect(model.index(1));
    // A real double-click: press and release, then the double-click event.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QCOMPARE(QApplication::clipboard()->text(), text);
}

QTEST_MAIN(tst_KLChatRows)
#include "tst_klchatrows.moc"
