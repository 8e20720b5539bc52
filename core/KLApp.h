#pragma once

#include <QApplication>
#include <QString>
#include <QTranslator>
#include <QVariantMap>

#include <functional>

class KLLoginWidget;
class MBAny;

// The application object. Start-up reads the role file beside the executable (its full path plus
// ".json": "appMode", "organization", "url"), puts the role into KLAppConfig, names the organisation and
// the application (they decide the data folders and the settings store), starts the logger, points the
// API at "url", installs the edition's catalogue and shows the login window. "APP_LOGIN_SUCCESS" on the
// bus names the log's user, uploads the earlier runs' logs and drops the login window; "CLOSE_APP"
// deletes the windows, releases the network and the log file and ends the event loop with 0. SIGTERM,
// SIGINT and SIGHUP fire "CLOSE_APP" too, so a terminal or a script ends the program the same way, and
// so does the desktop closing the login or the main window. Nothing else ends the program: Qt's rule of
// quitting when the last window closes is off (a class runs with the main window hidden).
//
// Both windows are top-level and owned here. Main thread only.
class KLApp : public QApplication
{
public:
    // argc is main's own variable: the platform application keeps referring to it.
    KLApp(int& argc, char** argv);
    ~KLApp() override;

    int appExec();
    QVariantMap readConfig();
    void deInit();

    void onCloseApp(const QString& eventName, const MBAny& payload);
    void onLoginSuccess(const QString& eventName, const MBAny& payload);

    // One role edition, chosen by the role file's "appMode" text.
    struct Edition
    {
        int role = -1;           // KLAppConfig's role: 0 teacher, 1 student, 3 employee; -1 none
        QString applicationName; // empty: the platform's default stays
        QString catalogue;       // resource path of the translation catalogue
    };
    // "1", "2" and "3" exactly; anything else is no edition, with the Chinese catalogue.
    static Edition editionFor(const QString& appMode);

    // The role file as a map. Everything up to the first zero byte is parsed as UTF-8 JSON; a missing or
    // unreadable file, invalid JSON or a top level that is not an object give an empty map, and, with fault,
    // what is wrong in words ("no such file", "not valid JSON (...) at byte 12"); fault is cleared otherwise.
    static QVariantMap readConfigFile(const QString& path, QString* fault = nullptr);
    // What is wrong with a role file read without a fault: "appMode" names no edition, or "url" is missing.
    // Empty when it is usable.
    static QString roleFileFault(const QVariantMap& config);
    // A value of the role file as text: a number by its shortest decimal text, a missing key empty.
    static QString configText(const QVariantMap& config, const QString& key);
    // The executable's full path plus ".json".
    static QString roleFilePath();

    KLLoginWidget* loginWindow() const { return loginWidget; }
    QWidget* mainWindow() const { return mainWidget; }

    // Builds the window shown after login (owned by the application object from then on).
    using MainWindowFactory = std::function<QWidget*()>;
    static void setMainWindowFactory(MainWindowFactory factory);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static MainWindowFactory& mainWindowFactory();
    bool isOwnWindow(const QObject* object) const;
    void watchTerminationSignals();

    KLLoginWidget* loginWidget = nullptr;
    QWidget* mainWidget = nullptr;
    QTranslator translator;
    bool listening = false;
};

// The display scale factor of the platform; always 1.0.
float winDpiScaleEx();
