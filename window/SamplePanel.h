#pragma once
// The sample extraction panel: a range of the damaged file (a length in MB from
// a byte offset) or a number of segments of a length spread over it, what the
// panel tells of the file and its folder, and its Extract button.
#include "diskscan/SamplePlan.h"

#include <QDialog>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class SamplePanel : public QDialog {
    Q_OBJECT
public:
    explicit SamplePanel(QWidget* window);

    // The sample the texts ask for; a defect report asks for the whole file as one range.
    sampleplan::Request request(bool wholeFile) const;
    int mode() const;

    QLineEdit* length;
    QLineEdit* offset;
    QLineEdit* count;
    QLineEdit* segmentLength;
    QSpinBox* stepper;
    QLabel* info;
    QPushButton* extractButton;

signals:
    void changed();  // a text or the mode
    void stepped(int segments);
    void extractClicked();

private:
    QButtonGroup* mode_;
};
