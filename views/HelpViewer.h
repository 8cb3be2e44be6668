#pragma once
// The help viewer: one window of the application showing the Footage Handbook.
// Its links move within the guide; web links open in the browser after a click.
#include <QWebEngineView>

class HelpViewer : public QWebEngineView {
    Q_OBJECT
public:
    // The viewer of this process, made on first use.
    static HelpViewer* shared();
    // Shows the guide page of that file name (e.g. "first aid.html").
    void showPage(const QString& fileName);

private:
    explicit HelpViewer(QWidget* parent = nullptr);
};
