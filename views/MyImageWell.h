#pragma once
// The picture well of a disk-scan window: preview pictures of the disk map
// ("Kestrova-....jpg") dropped on it define a new clip.
#include <QLabel>

class QMimeData;

class ClipDefiner {
public:
    virtual ~ClipDefiner() = default;
    // row -1: a new clip at the end of the list.
    virtual void defineClip(const QStringList& pictures, int row) = 0;
};

class MyImageWell : public QLabel {
    Q_OBJECT
public:
    explicit MyImageWell(QWidget* parent = nullptr);
    void setClipDefiner(ClipDefiner* definer) { definer_ = definer; }
    // Only file names, every one a "Kestrova-" picture ending with "jpg".
    static bool validateDraggingInfo(const QMimeData* data, Qt::DropActions offered);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    ClipDefiner* definer_ = nullptr;
};
