#pragma once
// The scan sheet of a disk: its capacity, the resolution slider with the slice
// size and the estimate it gives, the space check, the slices diagnosed at a
// time, the option to stop after each slice and the (hidden) slice range.
// Every control reports to the window by its tag (301 cancel, 302 start,
// 303 the range field's key, 304 the slider, 305 the image / time equivalence).
#include <QDialog>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

class ScanSheet : public QDialog {
    Q_OBJECT
public:
    ScanSheet(QWidget* window, std::function<void(int tag)> action);

    // The scan's duration for the sheet: a slice is copied and diagnosed in a few
    // seconds here, `atATime` of them side by side.
    static QString durationEstimate(int slices, int atATime);

    QLabel* myDiskInfo;
    QLabel* myScanResolution;
    QLabel* mySliceInfo;
    QSlider* myResolutionSlider;
    QSpinBox* mySlicesAtATime;
    QCheckBox* myStopAfterSliceOption;
    QLineEdit* myDeepScanModifiers;  // "first[,last]" slices
    QPushButton* myStartButton;
    QPushButton* myCancelButton;
    QPushButton* myRangeKey;
    QPushButton* myDeepScanBitrate;  // "%@ seconds of %@ per image" once a profile is chosen
};
