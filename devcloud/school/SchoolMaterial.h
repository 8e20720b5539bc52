#pragma once

#include <QJsonObject>
#include <QString>

// One courseware package the lessons name by id; its zip lies below devcloud's files folder.
struct SchoolMaterial
{
    int id = 0;
    QString fileName;     // the package's file name, as the material information answers it
    QString relativePath; // below the files folder, e.g. "courseware/sample-lesson.zip"

    QJsonObject toJson() const
    {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("fileName"), fileName},
                           {QStringLiteral("relativePath"), relativePath}};
    }
    static SchoolMaterial fromJson(const QJsonObject& object)
    {
        SchoolMaterial material;
        material.id = object.value(QStringLiteral("id")).toInt();
        material.fileName = object.value(QStringLiteral("fileName")).toString();
        material.relativePath = object.value(QStringLiteral("relativePath")).toString();
        return material;
    }
};
