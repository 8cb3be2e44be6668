#pragma once
// The tab buttons of the continuation strip and the status bar. Its image name
// tells its state: "UnselectedTab" is not selected, any other image is. The
// alternate title names the page of the tab view it opens.
#include <QPushButton>

class TabButton : public QPushButton {
    Q_OBJECT
public:
    explicit TabButton(QWidget* parent = nullptr);

    QString imageName() const { return imageName_; }
    void setImageName(const QString& name);
    bool isSelectedTab() const { return imageName_ != QLatin1String("UnselectedTab"); }

    QString alternateTitle() const { return alternateTitle_; }
    void setAlternateTitle(const QString& title) { alternateTitle_ = title; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imageName_ = QStringLiteral("UnselectedTab");
    QString alternateTitle_;
};
