// The staff course list and the lesson rows, as ratios against a reference doing the same work in the
// same run:
// - a reply of 2000 courses taken from its text to a painted list (records, model, search, the visible
//   rows painted into an image by the staff list's delegate) against the same records in a plain model
//   (QStandardItemModel, one item per course with its texts) and a plain list view of the same size
//   painting rows of the same height with the default delegate; main-thread CPU, five lists a round,
//   after a warm-up list on each side;
// - a search over the 2000 courses against the same case-insensitive test written as a bare loop over
//   the parsed reply;
// - 100 lesson rows ticking for 60 simulated seconds, main-thread CPU per tick, against the clock rule
//   alone for the same 100 lessons (what a tick must at least compute).
#include "KLAppConfig.h"
#include "KLLessonClock.h"
#include "KLLessonListItem.h"
#include "KLSuperCourseDelegate.h"
#include "KLSuperCourseInfo.h"
#include "KLSuperCourseModel.h"
#include "RatioReport.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>

#include <functional>
#include <memory>
#include <vector>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

QByteArray courseReply(int courses)
{
    const QStringList statuses = {"wait", "inclass", "normal", "absent", "leaveEarly", "cancel", "late"};
    QJsonArray list;
    for (int i = 0; i < courses; ++i) {
        QJsonArray students;
        for (int s = 0; s < 1 + i % 2; ++s)
            students.append(QJsonObject{{"englishName", QStringLiteral("Student%1").arg(i * 2 + s)},
                                        {"name", QStringLiteral("学生%1").arg(i * 2 + s)},
                                        {"phoneNum", QStringLiteral("138%1").arg(i * 2 + s, 8, 10, QLatin1Char('0'))},
                                        {"studentStatus", statuses.at((i + s) % statuses.size())},
                                        {"studyConsultantName", QStringLiteral("Consultant%1").arg(i % 17)}});
        list.append(QJsonObject{{"courseLessonName", QStringLiteral("Lesson %1").arg(i)},
                                {"courseType", i % 3 == 0 ? "regular" : "experience"},
                                {"courseWare", QStringLiteral("[%1]").arg(500 + i % 40)},
                                {"startTime", 1800000000000.0 + i * 60000.0},
                                {"endTime", 1800001800000.0 + i * 60000.0},
                                {"lessonId", 10000 + i},
                                {"tchCourseId", 3000 + i % 50},
                                {"teacherName", QStringLiteral("Teacher%1").arg(i % 23)},
                                {"teacherStatus", statuses.at(i % statuses.size())},
                                {"studentList", students}});
    }
    return QJsonDocument(QJsonObject{{"status", "1"}, {"data", QJsonObject{{"data", list}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const int courses = 2000;
    const QByteArray reply = courseReply(courses);
    const QString replyText = QString::fromUtf8(reply);

    bench::RatioReport report(argc, argv);

    // The program's rows carry more (two kinds of status per member, colours, the teacher and students
    // laid out by the delegate) than a plain row of text: at least half the plain list's rate.
    constexpr int kListsPerRound = 5;
    const QSize listSize(800, 520);
    auto staffList = [&] {
        KLSuperCourseModel model(nullptr);
        const QJsonArray list =
            QJsonDocument::fromJson(replyText.toUtf8()).object().value("data").toObject().value("data").toArray();
        for (const QJsonValue& value : list)
            model.append(KLSuperCourseInfo::fromJson(value.toObject()));
        model.search(QString(), QString());
        QListView view;
        KLSuperCourseDelegate painter(nullptr);
        view.setModel(&model);
        view.setItemDelegate(&painter);
        view.resize(listSize);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        view.render(&image);
        return model.rowCount() == courses;
    };
    auto plainList = [&] {
        QStandardItemModel model;
        const QJsonArray list =
            QJsonDocument::fromJson(replyText.toUtf8()).object().value("data").toObject().value("data").toArray();
        for (const QJsonValue& value : list) {
            const QJsonObject course = value.toObject();
            QStringList students;
            for (const QJsonValue& student : course.value("studentList").toArray())
                students << student.toObject().value("englishName").toString()
                         << student.toObject().value("studentStatus").toString();
            auto* item = new QStandardItem(
                QStringLiteral("%1  %2  %3 %4  %5")
                    .arg(course.value("courseLessonName").toString(), course.value("teacherName").toString(),
                         course.value("teacherStatus").toString(), students.join(QLatin1Char(' ')))
                    .arg(course.value("startTime").toDouble(), 0, 'f', 0));
            item->setSizeHint(QSize(listSize.width(), 65)); // the staff list's row height
            model.appendRow(item);
        }
        QListView view;
        view.setModel(&model);
        view.resize(listSize);
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        view.render(&image);
        return model.rowCount() == courses;
    };
    // The first list of each side pays for what a process does once (fonts, styles, the delegate's pixmaps).
    staffList();
    plainList();
    auto cpuTimed = [](const std::function<bool()>& body) {
        const double start = bench::threadCpuSeconds();
        int made = 0;
        for (int i = 0; i < kListsPerRound; ++i)
            made += body() ? 1 : 0;
        const double seconds = bench::threadCpuSeconds() - start;
        return bench::Sample{made == kListsPerRound ? double(made) : 0.0, seconds};
    };
    report.add({"staff list: 2000 courses from reply to painted list, against a plain model and list",
                "lists per CPU-s", 0.5, [&] { return cpuTimed(staffList); }, [&] { return cpuTimed(plainList); }});

    KLSuperCourseModel model(nullptr);
    const QJsonArray parsed = QJsonDocument::fromJson(reply).object().value("data").toObject().value("data").toArray();
    for (const QJsonValue& value : parsed)
        model.append(KLSuperCourseInfo::fromJson(value.toObject()));
    // Goal 0.5: the model's search (with its reset) against the same test on the parsed reply.
    report.add(
        {"staff search over 2000 courses (student names)", "searches/s", 0.5,
         [&] {
             bench::WallTimer timer;
             int rounds = 0;
             for (; rounds < 50; ++rounds)
                 model.search(QStringLiteral("student1"), KLSuperCourseModel::kindForIndex(2));
             return bench::Sample{double(rounds), timer.seconds()};
         },
         [&] {
             bench::WallTimer timer;
             int rounds = 0;
             int found = 0;
             for (; rounds < 50; ++rounds) {
                 for (const QJsonValue& value : parsed) {
                     for (const QJsonValue& student : value.toObject().value("studentList").toArray()) {
                         const QJsonObject s = student.toObject();
                         if (s.value("englishName")
                                 .toString()
                                 .contains(QLatin1String("student1"), Qt::CaseInsensitive) ||
                             s.value("name").toString().contains(QLatin1String("student1"), Qt::CaseInsensitive)) {
                             ++found;
                             break;
                         }
                     }
                 }
             }
             return bench::Sample{found > 0 ? double(rounds) : 0.0, timer.seconds()};
         }});

    // 100 rows on one list, the server clock moved one second per tick.
    qint64 local = 0;
    KLAppConfig::instance()->setClock([&local] { return local; });
    KLAppConfig::instance()->onRequestNowTimeSuccess(QStringLiteral(R"({"data":{"nowtimems":1800000000000}})"));
    QWidget host;
    std::vector<std::unique_ptr<KLLessonListItem>> rows;
    std::vector<KLAppLessonInfo> lessons;
    for (int i = 0; i < 100; ++i) {
        KLAppLessonInfo info;
        info.tchLessonId = i + 1;
        info.startTime = 1800000000000 + (i - 50) * 60000;
        info.endTime = info.startTime + 1800000;
        KLAppUserInfo teacher;
        teacher.role = 0;
        info.users << teacher;
        lessons.push_back(info);
        rows.push_back(std::make_unique<KLLessonListItem>(&host));
        rows.back()->setInfo(info);
    }
    // Goal 0.1: a tick updates the button and the label of every row; the rule alone is the floor.
    report.add({"100 lesson rows, 60 ticks (main-thread CPU per tick)", "ticks per CPU-s", 0.1,
                [&] {
                    const double start = bench::threadCpuSeconds();
                    for (int tick = 0; tick < 60; ++tick) {
                        local += 1000;
                        for (auto& row : rows)
                            row->tick();
                    }
                    return bench::Sample{60.0, bench::threadCpuSeconds() - start};
                },
                [&] {
                    const double start = bench::threadCpuSeconds();
                    int shown = 0;
                    for (int tick = 0; tick < 60; ++tick) {
                        local += 1000;
                        const qint64 now = KLAppConfig::instance()->getNowTime();
                        for (const KLAppLessonInfo& info : lessons) {
                            const KLLessonClock::Count count =
                                KLLessonClock::count(now, info.startTime, info.endTime, 0);
                            shown +=
                                int(KLLessonClock::entryState(now, info.startTime, info.endTime)) + count.text.size();
                        }
                    }
                    return bench::Sample{shown >= 0 ? 60.0 : 0.0, bench::threadCpuSeconds() - start};
                }});
    return report.run();
}
