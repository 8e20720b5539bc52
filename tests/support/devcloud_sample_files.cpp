// Makes devcloud's sample pictures and courseware media in the folder given, as devcloud makes them in
// the "files" folder of a new data folder; the suites copy them from there (DevcloudFilesSeed).

#include "CoursewarePackage.h"
#include "SamplePictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QtDebug>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        qCritical("usage: devcloud_sample_files FOLDER");
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QString error;
    if (!QDir().mkpath(folder) || !SamplePictures::ensure(folder, &error) ||
        !CoursewarePackage::ensure(folder, &error)) {
        qCritical().noquote() << "devcloud_sample_files:" << (error.isEmpty() ? folder : error);
        return 1;
    }
    return 0;
}
