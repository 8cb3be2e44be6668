#pragma once
// The broken-file field: the path of the item under diagnosis, drawn over a bar
// showing the diagnostic's progress, and a drop target for a damaged file.
#include <QLineEdit>

// What the field asks of its window before and when a file is dropped on it.
class BrokenFileDropTarget {
public:
    virtual ~BrokenFileDropTarget() = default;
    virtual bool canSetBrokenFileFromDrop() = 0;
    virtual void setBrokenFileFromDrop(const QString& path) = 0;
};

class TextFieldWithProgress : public QLineEdit {
    Q_OBJECT
public:
    explicit TextFieldWithProgress(QWidget* parent = nullptr);

    void setDropTarget(BrokenFileDropTarget* target) { dropTarget_ = target; }
    // Percent 0..100; kept as a fraction. The caller redraws.
    void setProgress(double percent) { progress_ = percent / 100.0; }
    double progress() const { return progress_; }
    // Width of the filled bar for a field of that width.
    static int barWidth(int fieldWidth, double progress);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    BrokenFileDropTarget* dropTarget_ = nullptr;
    double progress_ = 0;
};
