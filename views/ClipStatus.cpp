/*
 * Keeps a clip's status code and draws it as a pie or an icon. A step set on the record is counted
 * as a sign of life and passed with the phase to its spinner widget, while the table cell takes
 * code and tint from the model instead. Both end in the same static drawing routine, so a change
 * there shows in both places.
 */
#include "views/ClipStatus.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

StatusSpinner::StatusSpinner(QWidget* parent) : QProgressBar(parent)
{
    // QProgressBar ignores a value outside its range, so the range must take in every status code
    // from -1 to 105.
    setRange(-1, 105);
    setTextVisible(false);
    setFixedSize(sizeHint());
}

// "blank" and an empty name differ: "blank" ends the drawing with nothing shown, while an empty
// name makes draw() paint the pie. 0 to 100 and 105 fall into the second group.
QString StatusSpinner::iconNameForState(int code)
{
    switch (code) {
    case -1:
        return QStringLiteral("blank");
    case 101:
        return QStringLiteral("complete");
    case 102:
        return QStringLiteral("warning");
    case 103:
    case 104:
        return QStringLiteral("failed");
    default:
        return {};
    }
}

namespace {

QColor tintColour(int tint)
{
    return tint == 0 ? QColor(155, 222, 155) : QColor(33, 80, 133);
}

QIcon iconNamed(const QString& name)
{
    // No picture for "blank": an idle clip shows nothing.
    QStyle* style = QApplication::style();
    if (name == QLatin1String("complete"))
        return style->standardIcon(QStyle::SP_DialogApplyButton);
    if (name == QLatin1String("warning"))
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    if (name == QLatin1String("failed"))
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    return {};
}

}  // namespace

void StatusSpinner::draw(QPainter& painter, const QRectF& bounds, double value, int tint)
{
    if (tint == 2)
        return;
    const QString icon = iconNameForState(int(value));
    if (!icon.isEmpty()) {
        const QIcon image = iconNamed(icon);
        if (!image.isNull())
            image.paint(&painter, bounds.adjusted(1, 1, -1, -1).toRect());
        return;
    }
    // 25 gives 90 degrees. 100 gives 360 and 105 gives 378, so both are painted as a full disc
    // below.
    const double angle = value / 100.0 * 360.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = tintColour(tint);
    const QRectF oval = bounds.adjusted(1, 1, -1, -1);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(oval);
    if (angle >= 360) {
        painter.setBrush(colour);
        painter.drawEllipse(oval);
    } else if (angle > 0) {
        // The sector from twelve o'clock clockwise through `angle`.
        QPainterPath wedge;
        wedge.moveTo(bounds.center());
        // Qt counts angles counter-clockwise from three o'clock, so 90 is the top and a negative
        // sweep runs clockwise. The wedge is built on the larger bounds and then cut to the oval.
        wedge.arcTo(bounds, 90, -angle);
        wedge.closeSubpath();
        QPainterPath clip;
        clip.addEllipse(oval);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPath(wedge.intersected(clip));
    }
    painter.restore();
}

void StatusSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    draw(painter, QRectF(rect()), value(), tint_);
}

BDObject::BDObject() : discreteProgress_(new StatusSpinner)
{
    // The step is already -1, so this call only hands the idle code and the tint to the new
    // spinner.
    setCurrentStep(-1);
}

// The spinner is made without a parent, but a view that shows it may have deleted it as its child.
// The QPointer is then null and the delete does nothing.
BDObject::~BDObject()
{
    delete discreteProgress_.data();
}

// The answer is false only when the old and the new step both lie in 1..99: 40 to 41 is false, 99
// to 100 is true. A repeated step within that range still raises the count, since it too shows
// that work goes on.
bool BDObject::setCurrentStep(int step)
{
    const auto inProgress = [](int s) { return s >= 1 && s <= 99; };
    const bool matters = !(inProgress(step) && inProgress(currentStep_));
    if (inProgress(step))
        ++updateCount_;
    else if (step != currentStep_)
        updateCount_ = 0;
    currentStep_ = step;
    if (discreteProgress_) {
        // The tint goes first because setTint does not redraw; the repaint caused by the new value
        // then uses it. A new phase reaches the spinner only through this call.
        discreteProgress_->setTint(phase_);
        discreteProgress_->setValue(step);
    }
    return matters;
}

// Asking moves the mark: with a count of 5 and a mark of 3 the answer is true, and a second call
// without a new step gives false. Two callers would therefore spoil each other's answer. A count
// of 0 means no progress is awaited.
bool BDObject::hasUpdatedRecently()
{
    if (updateCount_ == 0)
        return true;
    if (updateCount_ == lastUpdateCount_)
        return false;
    lastUpdateCount_ = updateCount_;
    return true;
}

bool BDObject::isRepairing() const
{
    return (phase_ == 1 && currentStep_ >= 0 && currentStep_ <= 100) || currentStep_ == 105;
}

void BDDiscreteProgressCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    // Without its text the style still draws the background and selection, and the bare code
    // number stays hidden under the spinner.
    o.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &o, painter, o.widget);
    bool ok = false;
    const int code = index.data(Qt::DisplayRole).toInt(&ok);
    if (!ok)
        return;
    const int tint = index.data(Qt::UserRole).isValid() ? index.data(Qt::UserRole).toInt() : 0;
    const QRectF spot(option.rect.x() + 4, option.rect.center().y() - 8, 16, 16);
    StatusSpinner::draw(*painter, spot, code, tint);
}
