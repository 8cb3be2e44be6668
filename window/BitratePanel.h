#pragma once
// The bitrate panel: a three-column browser of the brand catalogue (categories,
// brands, variants) and three fields that convert between a file's size, its
// recording time and the bitrate of the chosen profile. One panel serves the
// application; it is shown as a sheet on a window or on its own.
#include <QDialog>
#include <QPointer>
#include <QStringList>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class MyController;

class BitratePanel : public QDialog {
    Q_OBJECT
public:
    enum Tag { GuideButton = 3200, CancelButton = 3201, ChooseButton = 3202, TimeHelpButton = 3203 };

    // Made on first use and kept (made again when the window holding it went).
    static BitratePanel* shared();

    // As a sheet on `window` (its end reaches the window's bitrateSheetDidEnd), or
    // in front on its own without one. Without a stored profile, or when asked to
    // override it, the browser goes to the brand the window's engine found.
    void showBitratePanel(MyController* window, bool override);
    void setBitrateFileSize(const QString& megabytes);
    // The `currentBitrate` default: profile name, bitrate, size in MB, time in seconds.
    static QStringList bitrateResult();

    // The browser's selection, as [category, brand] or [category, brand, subBrand].
    QStringList browserPath() const;
    void setBrowserPath(const QStringList& path);
    QString currentProfile() const { return currentProfile_; }

    // Senders: a browser column, a field or a button.
    void bitratePanelAction(QObject* sender);
    void validateBitrateResults(QObject* sender);

    QLineEdit* sizeField() const { return size_; }
    QLineEdit* timeField() const { return time_; }
    QLineEdit* rateField() const { return rate_; }
    QListWidget* column(int i) const { return columns_[i]; }

signals:
    // After every validation: the `currentBitrate` list when the bitrate is valid, else empty.
    void bitrateChanged(const QStringList& result);

private:
    BitratePanel();
    void fillColumn(int column);
    void endSheet(int code);

    QListWidget* columns_[3] = {};
    QLineEdit* size_ = nullptr;
    QLineEdit* time_ = nullptr;
    QLineEdit* rate_ = nullptr;
    QLabel* info_ = nullptr;
    QPushButton* choose_ = nullptr;
    QString currentProfile_;
    QPointer<MyController> sheetWindow_;
};
