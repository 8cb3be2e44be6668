#pragma once
// The status of a clip row in a disk-scan window: a small round spinner that
// fills clockwise as the clip is extracted (green) or repaired (blue) and turns
// into an icon when the repair has ended; the record that holds a clip's status
// code and owns its spinner; and the table cell that draws it.
#include <QProgressBar>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>

class StatusSpinner : public QProgressBar {
    Q_OBJECT
public:
    explicit StatusSpinner(QWidget* parent = nullptr);

    // The icon of a status code, empty when the pie is drawn.
    static QString iconNameForState(int code);
    // 0 green, 1 blue, 2 nothing is drawn. Not redrawn by it.
    void setTint(int tint) { tint_ = tint; }
    int tint() const { return tint_; }
    QSize sizeHint() const override { return {16, 16}; }
    // Draws a spinner of `value` into `bounds`, as the widget and the cell do.
    static void draw(QPainter& painter, const QRectF& bounds, double value, int tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int tint_ = 0;
};

// One clip's status, by code: -1 idle, 0 queued or waiting, 1..100 progress,
// 101 repaired and consistent, 102 repaired not consistent, 103/104 failed or
// halted, 105 repairing.
class BDObject {
public:
    BDObject();
    ~BDObject();  // the spinner leaves the view that shows it
    BDObject(const BDObject&) = delete;
    BDObject& operator=(const BDObject&) = delete;

    // Answers whether the row must be redrawn: the code left or entered 1..99.
    bool setCurrentStep(int step);
    int currentStep() const { return currentStep_; }
    void setPhase(int phase) { phase_ = phase; }
    int phase() const { return phase_; }
    int updateCount() const { return updateCount_; }
    // For a watchdog asking every few seconds whether progress still comes.
    bool hasUpdatedRecently();
    void setKitIdentifier(const QString& kit) { kitIdentifier_ = kit; }
    QString kitIdentifier() const { return kitIdentifier_; }
    bool isRepairing() const;
    StatusSpinner* discreteProgress() const { return discreteProgress_; }

private:
    QPointer<StatusSpinner> discreteProgress_;
    int currentStep_ = -1;
    int phase_ = 0;
    int updateCount_ = 0;
    int lastUpdateCount_ = 0;
    QString kitIdentifier_;
};

// The status column of the clips: the spinner of the row's status code (the
// model's display value), with the tint of its phase (Qt::UserRole).
class BDDiscreteProgressCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }
};
