#pragma once
// The sheets of a repair request: the quote form, then one of four second forms
// (standard, automated, private, sample extraction). Their controls are found by
// their tags among the form's direct children, as the request reads them.
#include "request/RepairForm.h"

#include <QDialog>
#include <QGroupBox>

class QButtonGroup;
class QLabel;
class QPushButton;
class QWebEngineView;
class QWebEngineProfile;

// A radio group: its value is the index of the selected row, -1 when none.
class ChoiceGroup : public QGroupBox {
    Q_OBJECT
public:
    ChoiceGroup(const QString& title, const QStringList& choices, QWidget* parent);
    int selectedRow() const;
    void selectRow(int row);

private:
    QButtonGroup* buttons_;
};

class TaggedForm : public QDialog {
    Q_OBJECT
public:
    explicit TaggedForm(QWidget* window);
    // The first direct child with that tag; null when none has it.
    QWidget* fieldWithTag(int tag) const;
    // The control's value as the repair information writes it.
    static QString valueOf(QWidget* control);
    // The integer a control stands for in the quote's request.
    static int integerValueOf(QWidget* control);

protected:
    template <class W>
    W* tagged(W* widget, int tag)
    {
        widget->setProperty("tag", tag);
        return widget;
    }
    QPushButton* button(const QString& title, int tag);
};

// The first sheet: the questions of the quote.
class QuoteSheet : public TaggedForm {
    Q_OBJECT
public:
    explicit QuoteSheet(QWidget* window);
signals:
    // A button of the form (tag 0: close it without a quote).
    void quoteAction(int tag);
};

// A second form: the user's name and address, the answers a technician needs,
// the quote's answer in a page without scripts, and the send button.
class UploadSheet : public TaggedForm {
    Q_OBJECT
public:
    UploadSheet(request::SecondForm kind, QWidget* window);
    request::SecondForm kind() const { return kind_; }
    QWebEngineView* quoteView() const { return view_; }
    QPushButton* goodFileButton() const { return goodFile_; }
    // Shows an answer of the quote server: relative links and images come from
    // the guide folder through a read-only scheme of our own, never from file: addresses.
    void showQuote(const QString& html);
    static QUrl guideBase();

signals:
    void endUploadSheet(int tag);
    void chooseGoodFile();
    void commentsChanged();

private:
    request::SecondForm kind_;
    QWebEngineView* view_ = nullptr;
    QPushButton* goodFile_ = nullptr;
};
