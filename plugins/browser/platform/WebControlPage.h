#pragma once

#include <QList>
#include <QPointer>
#include <QWebEnginePage>

class QDialog;
class WebControl;

// The page of a WebControl: hands every navigation request to the control before it starts,
// routes a script's request to close the top-level window to its own close path, and shows the
// dialogs that the engine runs for a page on the stack (alert, confirm, prompt, leave-page
// confirm, file picker) as the engine does, keeping hold of them so that they can be closed from
// outside. The texts of the page are shown and returned as the page wrote them.
//
// Such a dialog runs its own event loop on the main thread, over the page and its view: neither
// may be deleted before that loop has returned.
class WebControlPage : public QWebEnginePage
{
    Q_OBJECT

public:
    WebControlPage(QWebEngineProfile* profile, WebControl* control, QObject* parent);

    // A dialog of this page runs its event loop.
    bool showsDialog() const { return !dialogs.isEmpty(); }
    // Closes the dialogs as if the user had cancelled them, and shows no more. Their loops
    // return once control is back in them.
    void endDialogs();
    // The page is let go: it asks nothing more of the user or of its control, its dialogs close,
    // and it is deleted once no dialog of it runs any more.
    void retire();

signals:
    // A script of the top-level document asked to close the window.
    void closeRequested();
    // The last dialog of the page has returned.
    void dialogsClosed();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;

private:
    void installCloseScripts();
    void closeDialogs();
    QString dialogTitle(const char* kind) const;
    int runDialog(QDialog& dialog);

    WebControl* control;
    QList<QPointer<QDialog>> dialogs;
    bool dialogsAllowed = true;
    bool retired = false;
};
