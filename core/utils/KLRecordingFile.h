#pragma once

#include <QString>

// The names of a class recording on the disk and how it comes into place.
//
// A recording is written under a hidden name, ".<file name>.part" (or ".<file name>.<n>.part" for n
// from 2 when that name was taken), in the folder of its final name "<yyyy-MM-dd-hh-mm-ss>-<lesson>
// [-exp].mp4"; the recordings page lists only final names. A finished recording is moved to its final
// name, never over anything already there: when that name is taken (the lesson was entered twice in
// one second), it takes the first free name whose time stamp is a later second, which the page lists
// and the uploader sends like any other.
//
// Stateless; any thread.
class KLRecordingFile
{
public:
    // How many later seconds are tried when the final name is taken.
    static constexpr int kLaterSeconds = 3600;

    // The hidden name a recording of finalPath is written under (n from 1).
    static QString partFile(const QString& finalPath, int n = 1);
    // The final name of a hidden name that partFile gives, or an empty text for any other name.
    static QString finalFileOf(const QString& partPath);
    // finalPath with its time stamp moved on by seconds (across minutes, hours and days); an empty
    // text when its name does not begin with a time stamp.
    static QString laterFile(const QString& finalPath, int seconds);

    // Moves the file at from to finalPath, or when that is taken to the first free laterFile of it,
    // without ever replacing anything (a file, a link, even a dangling one, or a folder). The path it
    // now has, or an empty text when it could not be moved (it stays at from).
    static QString moveIntoPlace(const QString& from, const QString& finalPath);

    // Renames from to to only if nothing is at to. errno-style result: 0, EEXIST when to is taken, or
    // the error that stopped it.
    static int renameWithoutReplacing(const QString& from, const QString& to);
};
