// The sections of the main window: the widgets, their bound values and the handlers they call.
#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>

#include "sms_gui/date_picker.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/link_label.hpp"
#include "sms_gui/main_window.hpp"
#include "sms_gui/urls.hpp"
#include "sms_gui/widget_binding.hpp"

namespace sms_gui {

namespace {

// Width in pixels of `n` digits in the widget's own font plus 8, so fields grow with the font: at
// 7 px a digit, 50 characters give 358 px.
int chars(const QWidget* widget, int n) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n + 8;
}

// The width is fixed, so a stretched grid column moves or surrounds the entry but does not widen
// it.
QLineEdit* entry(QWidget* parent, int width_chars) {
    auto* e = new QLineEdit(parent);
    e->setFixedWidth(chars(e, width_chars));
    return e;
}

// The format is set before the text, so markup in `text` shows as typed. Without a colour the
// label keeps the palette it inherits.
QLabel* label(const QString& text, QWidget* parent, const char* colour = nullptr) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    if (colour) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, QColor(colour));
        l->setPalette(p);
    }
    return l;
}

// A labelled frame packed into `parent`'s layout, with a 5 px inner margin.
QGroupBox* labelled_frame(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    // `parent` must already have a layout: layout() is null without one.
    parent->layout()->addWidget(box);
    return box;
}

// Passing `parent` to the constructor installs the grid as its layout, so `parent` must not have
// one yet. Rows touch each other; sections that want a vertical gap add it themselves.
QGridLayout* grid(QWidget* parent) {
    auto* g = new QGridLayout(parent);
    g->setContentsMargins(5, 5, 5, 5);
    g->setHorizontalSpacing(5);
    g->setVerticalSpacing(0);
    return g;
}

// A table with headings and no tree column, `rows` rows tall.
QTreeWidget* table(QWidget* parent, const QStringList& headings, const QList<int>& widths, int rows) {
    auto* tree = new QTreeWidget(parent);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);
    tree->setColumnCount(static_cast<int>(headings.size()));
    tree->setHeaderLabels(headings);
    // `widths` may be shorter than `headings`; columns without an entry keep Qt's default width.
    // The last column's width is only a starting value, because that section stretches to the
    // edge.
    for (int i = 0; i < widths.size(); ++i) tree->setColumnWidth(i, widths[i]);
    tree->header()->setStretchLastSection(true);
    // A bar that is always there keeps the columns' room the same as rows come and go.
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The height of a row as the list draws it, measured on a row holding a tick box and text.
    auto* probe = new QTreeWidgetItem(tree, QStringList(QStringLiteral("\u2611 Xy")));
    // The probe is the only row at this moment, so row 0 is the probe. It is deleted straight
    // after measuring, and the caller gets an empty table.
    const int row_height = std::max(tree->sizeHintForRow(0), tree->fontMetrics().height());
    delete probe;
    // A minimum, not a fixed height: a layout with stretch can make the table taller. With a 24 px
    // heading, 5 rows of 20 px and a 1 px frame it is 24 + 100 + 2 = 126 px.
    tree->setMinimumHeight(tree->header()->sizeHint().height() + rows * row_height + 2 * tree->frameWidth());
    return tree;
}

// A label whose text wraps in the width its layout gives it and which never widens that layout: a
// plain word-wrapped label asks for the height of its text at its smallest width, which makes a
// scrolled panel scroll for nothing. Its height follows the width it has.
class WrappingLabel : public QLabel {
public:
    // The fixed vertical policy makes the layout use exactly the height from sizeHint(), which
    // height_at() works out from the current width.
    explicit WrappingLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // QLabel turns height-for-width back on with each text; a scroll area would then size the
    // whole panel by its preferred heights.
    bool hasHeightForWidth() const override { return false; }
    // Both hints ask for a width of 1 px, so a long text never pushes its column wider, and for
    // the height the text needs at the width the label has now.
    QSize minimumSizeHint() const override { return {1, height_at(width())}; }
    QSize sizeHint() const override { return {1, height_at(width())}; }

protected:
    // The hints depend on width(), so the layout has to ask for them again once the width changes.
    // A change of height alone alters neither hint and is ignored; answering it would only start
    // another round of layout.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        if (event->size().width() != event->oldSize().width()) updateGeometry();
    }
    // A new font changes the wrapped height without any resize, so the layout is told here as
    // well.
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) updateGeometry();
    }

private:
    // Turns a width into the height of the wrapped text. Below 50 px, as a label not yet laid out
    // may be, the text would wrap into a tall thin column, so QLabel's own preferred width is used
    // instead. The floor of one line keeps the label's row in place while its text is empty.
    int height_at(int width) const {
        if (width < 50) width = QLabel::sizeHint().width();
        return std::max(fontMetrics().height(), heightForWidth(width));
    }
};

// Runs `handler` whenever `watched` loses the keyboard focus (Qt's editingFinished fires only after
// a change).
class FocusOutFilter : public QObject {
public:
    // The filter is a child of `watched` and is deleted with it, so callers create it with new and
    // keep no pointer.
    FocusOutFilter(QObject* watched, std::function<void()> handler) : QObject(watched), handler_(std::move(handler)) {
        watched->installEventFilter(this);
    }
    // Returning false lets the widget handle the event too. Focus is also lost when the window is
    // deactivated or a popup menu opens, so the handler can run several times with the text
    // unchanged.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) handler_();
        return false;
    }

private:
    std::function<void()> handler_;
};

// Runs `handler` with the position of every release of the first mouse button over `watched`.
class ReleaseFilter : public QObject {
public:
    // The position handed on is relative to `watched`. For a list, `watched` therefore has to be
    // the viewport, where the rows are drawn and where the mouse events arrive. The filter is
    // owned by `watched`.
    ReleaseFilter(QObject* watched, std::function<void(const QPoint&)> handler)
        : QObject(watched), handler_(std::move(handler)) {
        watched->installEventFilter(this);
    }
    // The release is not eaten, so the list still does its own work with the click, such as ending
    // a selection or drag. The handler runs before that.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) handler_(mouse->position().toPoint());
        }
        return false;
    }

private:
    std::function<void(const QPoint&)> handler_;
};

// Runs `handler` for Space pressed on `watched` (a list whose rows are ticked), and eats the key:
// Qt's lists would only select the row.
class SpaceFilter : public QObject {
public:
    // Installed on the list itself rather than its viewport, since key events go to the widget
    // with the focus. `watched` owns the filter.
    SpaceFilter(QObject* watched, std::function<void()> handler) : QObject(watched), handler_(std::move(handler)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Space held with Shift, Ctrl, Alt or Meta is left to the list, which has its own uses for
        // them. The keypad flag alone does not count as a modifier.
        if (key->key() != Qt::Key_Space || key->modifiers() & ~Qt::KeypadModifier) return false;
        handler_();
        return true;
    }

private:
    std::function<void()> handler_;
};

}  // namespace

// Meant to be called once for each button that should answer Return. The filter it installs is a
// child of the button and goes with it.
void press_focused_button_on_return(QPushButton* button) {
    // Outside a dialog a focused button answers only Space; Return and Enter press it too, as the
    // user expects of the button the focus mark stands on.
    class ReturnFilter : public QObject {
    public:
        using QObject::QObject;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() != QEvent::KeyPress) return false;
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
            // The filter is installed only on the button that owns it, so the cast holds.
            auto* target = static_cast<QPushButton*>(watched);
            // A disabled button lets the key pass on instead of swallowing it.
            if (!target->isEnabled()) return false;
            // Shows the button pressed and emits clicked a moment later, so the click's handler
            // runs after this filter has returned, not inside the key event.
            target->animateClick();
            return true;
        }
    };
    button->installEventFilter(new ReturnFilter(button));
}

// Lays out the choice of source as two phrases, each a radio button followed by links and words.
// `parent` must already have a layout. The outer holder exists only to put 10 px below the frame.
void SMSConverterGUI::create_source_section(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 10);
    parent->layout()->addWidget(holder);
    auto* frame = labelled_frame(QStringLiteral("Source Type"), holder);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(0);

    // Makes a click handler for a link. The address function is kept as a pointer and called on
    // each click, not while the window is built. The returned handler holds its own copies of
    // `this` and `url`, so it stays valid after this local helper is gone.
    auto open = [this](std::string (*url)()) {
        return [this, url] { guarded("a help link", [this, url] { open_url_or_show_it(*world_, root, url()); }); };
    };
    auto* android = new QRadioButton(QStringLiteral("Android ("), frame);
    // Both radio buttons are bound to the one source_type, each with the value it stands for:
    // "android" here, "iphone" below. Sharing the frame as parent also makes Qt untick one when
    // the other is ticked.
    bind_radio_button(android, source_type, QStringLiteral("android"));
    // The words of a group stand a space apart: the gaps are the layout's, the texts are the words.
    const int gap = frame->fontMetrics().horizontalAdvance(QLatin1Char(' '));
    row->addWidget(android);
    row->addWidget(new LinkLabel(QStringLiteral("SMS Backup & Restore"), 9, open(&ANDROID_APP_URL), frame));
    row->addSpacing(gap);
    row->addWidget(label(QStringLiteral("XML File )"), frame));
    row->addSpacing(20);

    auto* iphone = new QRadioButton(QStringLiteral("iPhone ("), frame);
    bind_radio_button(iphone, source_type, QStringLiteral("iphone"));
    row->addWidget(iphone);
    row->addWidget(new LinkLabel(QStringLiteral("Apple Devices"), 9, open(&APPLE_DEVICES_HELP_URL), frame));
    row->addSpacing(gap);
    row->addWidget(label(QStringLiteral("/"), frame));
    row->addSpacing(gap);
    row->addWidget(new LinkLabel(QStringLiteral("Finder"), 9, open(&FINDER_HELP_URL), frame));
    row->addSpacing(gap);
    row->addWidget(label(QStringLiteral("Backup )"), frame));
    row->addStretch(1);
}

// Builds the XML file and output folder rows. The two entries work differently: the output entry
// is bound to its value, while the XML entry follows xml_path but gives a typed path back only
// through the Return handler.
void SMSConverterGUI::create_file_section(QWidget* parent) {
    auto* frame = labelled_frame(QStringLiteral("File Selection"), parent);
    auto* g = grid(frame);
    g->setColumnStretch(1, 1);

    g->addWidget(label(QStringLiteral("XML File:"), frame), 0, 0, Qt::AlignLeft);
    xml_entry = entry(frame, 50);
    // The entry shows the path; a typed path is taken on Return only (see _on_xml_entry_return).
    xml_entry->setText(xml_path.get());
    // The pointer turns null if the entry is destroyed, so a later change of xml_path does not
    // reach a dead widget. Equal text is skipped because setText() would move the cursor to the
    // end and drop the selection and undo history.
    xml_path.add_trace([entry = QPointer<QLineEdit>(xml_entry)](const QString& text) {
        if (entry && entry->text() != text) entry->setText(text);
    });
    // Reads the entry when Return is pressed, so text typed and then left without Return changes
    // nothing in xml_path.
    connect(xml_entry, &QLineEdit::returnPressed, this, [this] {
        guarded("XML File", [this] { _on_xml_entry_return(xml_entry->text()); });
    });
    g->addWidget(xml_entry, 0, 1, Qt::AlignHCenter);
    browse_xml_btn = new QPushButton(QStringLiteral("Browse..."), frame);
    connect(browse_xml_btn, &QPushButton::clicked, this, [this] { guarded("Browse...", [this] { browse_xml(); }); });
    g->addWidget(browse_xml_btn, 0, 2);

    g->addWidget(label(QStringLiteral("Output Dir:"), frame), 1, 0, Qt::AlignLeft);
    auto* output_entry = entry(frame, 50);
    // create_iphone_section binds a second entry to this same output_dir, so both sections work on
    // one folder. browse_output() sets the value and touches neither entry.
    bind_line_edit(output_entry, output_dir);
    g->addWidget(output_entry, 1, 1, Qt::AlignHCenter);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), frame);
    connect(browse, &QPushButton::clicked, this, [this] { guarded("Browse...", [this] { browse_output(); }); });
    g->addWidget(browse, 1, 2);
}

// Offers two ways to pick an iPhone source, a package or a local backup, above a separate output
// row. The grid's rows are 0 the package, 1 an 8 px gap, 2 and 3 the separator and its caption, 4
// the backup list, 5 the information line and 6 the output folder; a new row has to fit this
// numbering.
void SMSConverterGUI::create_iphone_section(QWidget* parent) {
    auto* frame = labelled_frame(QStringLiteral("iPhone Backup / Package Selection"), parent);
    auto* g = grid(frame);
    g->setColumnStretch(1, 1);

    auto* package_row = new QHBoxLayout();
    open_package_btn = new QPushButton(QStringLiteral("Open Package..."), frame);
    connect(open_package_btn, &QPushButton::clicked, this,
            [this] { guarded("Open Package...", [this] { _open_package(); }); });
    package_row->addWidget(open_package_btn);
    package_row->addSpacing(10);
    // The three parts read as one sentence and sit in a widget of their own, so they can be
    // handled together. The layout adds no space between them: the gaps are the blanks inside
    // "Open a " and " from a client", which must stay if the texts change.
    package_label_frame = new QWidget(frame);
    auto* package_label_layout = new QHBoxLayout(package_label_frame);
    package_label_layout->setContentsMargins(0, 0, 0, 0);
    package_label_layout->setSpacing(0);
    package_label_prefix = label(QStringLiteral("Open a "), package_label_frame, "gray");
    package_label_link = new LinkLabel(QStringLiteral(".obrinth file"), 9, [this] {
        guarded("a help link", [this] { open_url_or_show_it(*world_, root, IPHONE_DOCS_URL()); });
    }, package_label_frame);
    package_label_suffix = label(QStringLiteral(" from a client"), package_label_frame, "gray");
    package_label_layout->addWidget(package_label_prefix);
    package_label_layout->addWidget(package_label_link);
    package_label_layout->addWidget(package_label_suffix);
    package_row->addWidget(package_label_frame);
    package_row->addStretch(1);
    g->addLayout(package_row, 0, 0, 1, 3);
    g->setRowMinimumHeight(1, 8);

    auto* separator = new QFrame(frame);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    g->addWidget(separator, 2, 0, 1, 3);
    g->addWidget(label(QStringLiteral("Or scan for local backups:"), frame, "gray"), 3, 0, 1, 3, Qt::AlignLeft);

    g->addWidget(label(QStringLiteral("Backup:"), frame), 4, 0, Qt::AlignLeft);
    backup_combo = new QComboBox(frame);
    backup_combo->setEditable(false);
    backup_combo->setFixedWidth(chars(backup_combo, 50));
    // activated comes only from a choice made by the user, so filling the list or setting its
    // index in code does not run the handler. It also fires when the entry already chosen is
    // picked again.
    connect(backup_combo, &QComboBox::activated, this,
            [this](int) { guarded("the backup choice", [this] { _on_backup_selected(); }); });
    g->addWidget(backup_combo, 4, 1, Qt::AlignLeft);
    auto* backup_buttons = new QHBoxLayout();
    scan_backups_btn = new QPushButton(QStringLiteral("Scan"), frame);
    connect(scan_backups_btn, &QPushButton::clicked, this,
            [this] { guarded("Scan", [this] { _scan_for_backups_with_prompt(); }); });
    browse_backup_btn = new QPushButton(QStringLiteral("Browse..."), frame);
    connect(browse_backup_btn, &QPushButton::clicked, this,
            [this] { guarded("Browse...", [this] { _browse_backup(); }); });
    // The extracted package and the password go when the program ends, also when a worker still
    // running makes it end without tearing the window down.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _release_iphone_source(); });
    backup_buttons->addWidget(scan_backups_btn);
    backup_buttons->addSpacing(5);
    backup_buttons->addWidget(browse_backup_btn);
    g->addLayout(backup_buttons, 4, 2);

    // The line can be a long hint: it wraps in the panel's width rather than widening the panel
    // (which would push the buttons it names out of view).
    auto* info = new WrappingLabel(frame);
    // The same grey as label() gives, set by hand because this is a WrappingLabel.
    QPalette grey = info->palette();
    grey.setColor(QPalette::WindowText, QColor("gray"));
    info->setPalette(grey);
    bind_label(info, backup_info_var);
    g->addWidget(info, 5, 0, 1, 3);

    g->addWidget(label(QStringLiteral("Output Dir:"), frame), 6, 0, Qt::AlignLeft);
    auto* output_entry = entry(frame, 50);
    // The same output_dir that create_file_section binds to its own entry.
    bind_line_edit(output_entry, output_dir);
    g->addWidget(output_entry, 6, 1, Qt::AlignHCenter);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), frame);
    connect(browse, &QPushButton::clicked, this, [this] { guarded("Browse...", [this] { browse_output(); }); });
    g->addWidget(browse, 6, 2, Qt::AlignLeft);
}

// Builds the device fields and two footer and header options. Column 3 holds nothing and takes the
// spare width, which keeps the captions and entries together on the left.
void SMSConverterGUI::create_owner_section(QWidget* parent) {
    auto* frame = labelled_frame(QStringLiteral("Device Information"), parent);
    auto* g = grid(frame);
    g->setColumnStretch(3, 1);
    g->addWidget(label(QStringLiteral("Device Name:"), frame), 0, 0, Qt::AlignLeft);
    device_name_entry = entry(frame, 30);
    bind_line_edit(device_name_entry, device_name);
    // The binding carries the text, and the filter adds a step on leaving the field, even when
    // nothing was typed. The entry owns the filter, so the pointer is not kept.
    new FocusOutFilter(device_name_entry, [this] { guarded("Device Name", [this] { _on_device_name_focus_out(); }); });
    g->addWidget(device_name_entry, 0, 1, 1, 2, Qt::AlignLeft);
    g->addWidget(label(QStringLiteral("Serial Number:"), frame), 1, 0, Qt::AlignLeft);
    device_serial_entry = entry(frame, 30);
    bind_line_edit(device_serial_entry, device_serial);
    new FocusOutFilter(device_serial_entry,
                       [this] { guarded("Serial Number", [this] { _on_device_serial_focus_out(); }); });
    g->addWidget(device_serial_entry, 1, 1, 1, 2, Qt::AlignLeft);
    auto* footer = new QCheckBox(QStringLiteral("Show device info in PDF footer"), frame);
    bind_check_box(footer, show_footer);
    g->addWidget(footer, 2, 0, 1, 3, Qt::AlignLeft);
    auto* header = new QCheckBox(QStringLiteral("Show header on all pages"), frame);
    bind_check_box(header, header_on_all_pages);
    g->addWidget(header, 3, 0, 1, 3, Qt::AlignLeft);
}

// Builds the contact table with its buttons, then fills it. Spare height goes to the table, which
// never gets lower than five rows; the button row keeps its own height.
void SMSConverterGUI::create_contact_section(QWidget* parent) {
    auto* frame = labelled_frame(QStringLiteral("Contact Management"), parent);
    auto* g = grid(frame);
    contact_tree = table(frame, {QStringLiteral("Phone Number"), QStringLiteral("Name")}, {150, 200}, 5);
    g->addWidget(contact_tree, 0, 0, 1, 5);
    g->setRowStretch(0, 1);
    g->setColumnStretch(0, 1);

    auto* buttons = new QHBoxLayout();
    add_contact_btn = new QPushButton(QStringLiteral("Add"), frame);
    edit_contact_btn = new QPushButton(QStringLiteral("Edit"), frame);
    delete_contact_btn = new QPushButton(QStringLiteral("Delete"), frame);
    connect(add_contact_btn, &QPushButton::clicked, this, [this] { guarded("Add", [this] { add_contact(); }); });
    connect(edit_contact_btn, &QPushButton::clicked, this, [this] { guarded("Edit", [this] { edit_contact(); }); });
    connect(delete_contact_btn, &QPushButton::clicked, this,
            [this] { guarded("Delete", [this] { delete_contact(); }); });
    buttons->addWidget(add_contact_btn);
    buttons->addSpacing(5);
    buttons->addWidget(edit_contact_btn);
    buttons->addSpacing(5);
    buttons->addWidget(delete_contact_btn);
    buttons->addSpacing(15);
    // Ticking or unticking rebuilds the list through refresh_contacts(false), while the first
    // filling at the end of this method passes true.
    filter_contacts_btn = new QCheckBox(QStringLiteral("Filter to Selected Conversation Participants"), frame);
    bind_check_box(filter_contacts_btn, filter_contacts_to_selected, [this] {
        guarded("Filter to Selected Conversation Participants", [this] { refresh_contacts(false); });
    });
    // Starts disabled: the filter depends on a selected conversation, and none is selected while
    // the window is being built.
    filter_contacts_btn->setEnabled(false);
    buttons->addWidget(filter_contacts_btn);
    buttons->addStretch(1);
    g->addLayout(buttons, 1, 0, 1, 5);
    // Has to stay last: by now the table, the buttons and the filter box exist, so their members
    // can be used.
    refresh_contacts(true);
}

// Builds the checklist of conversations. There is no labelled frame here: the grid is installed on
// `parent` itself, which must therefore come without a layout, unlike the parents of the other
// sections.
void SMSConverterGUI::create_conversation_section(QWidget* parent) {
    auto* g = grid(parent);
    conv_tree = table(parent,
                      {QStringLiteral("Export"), QStringLiteral("Conversation"), QStringLiteral("Messages"),
                       QStringLiteral("Attachments"), QStringLiteral("Date Range")},
                      {50, 200, 80, 80, 150}, 5);
    // Centres the headings of the tick, message and attachment columns; the conversation and date
    // range headings keep their default alignment.
    for (int column : {0, 2, 3}) conv_tree->headerItem()->setTextAlignment(column, Qt::AlignHCenter);
    g->addWidget(conv_tree, 0, 0);
    g->setRowStretch(0, 1);
    g->setColumnStretch(0, 1);

    auto* row = new QHBoxLayout();
    select_all_btn = new QPushButton(QStringLiteral("Select All"), parent);
    select_none_btn = new QPushButton(QStringLiteral("Select None"), parent);
    connect(select_all_btn, &QPushButton::clicked, this,
            [this] { guarded("Select All", [this] { _select_all_conversations(); }); });
    connect(select_none_btn, &QPushButton::clicked, this,
            [this] { guarded("Select None", [this] { _select_no_conversations(); }); });
    // Watches the viewport, so `at` is in the coordinates that the tree's itemAt() expects. Rows
    // are thus ticked by a mouse release, and by Space through the filter below.
    new ReleaseFilter(conv_tree->viewport(),
                      [this](const QPoint& at) { guarded("the checklist", [&] { _on_conv_tree_click(at); }); });
    // Acts on the current row, the one the keyboard is on. currentItem() is null when there is no
    // such row, and _toggle_conversation() receives that null.
    new SpaceFilter(conv_tree,
                    [this] { guarded("the checklist", [this] { _toggle_conversation(conv_tree->currentItem()); }); });
    row->addWidget(select_all_btn);
    row->addSpacing(5);
    row->addWidget(select_none_btn);
    row->addSpacing(25);
    auto* summary = label(QString(), parent);
    bind_label(summary, conv_summary_var);
    row->addWidget(summary);
    row->addStretch(1);
    g->addLayout(row, 1, 0, 1, 2);
}

// Builds the export options from top to bottom: the date range, two rows of plain tick boxes and
// the Bates numbering row. Two of the boxes also control other widgets, through
// toggle_date_pickers() and toggle_bates_fields().
void SMSConverterGUI::create_time_section(QWidget* parent) {
    auto* frame = labelled_frame(QStringLiteral("Export Options"), parent);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(5, 5, 5, 5);
    rows->setSpacing(0);

    auto* all_dates = new QCheckBox(QStringLiteral("Export all dates"), frame);
    // The callback uses date_frame, which is created just below, so it must not run before then;
    // the explicit call at the end of this method sets the first state.
    bind_check_box(all_dates, export_all_dates, [this] { toggle_date_pickers(); });
    rows->addWidget(all_dates, 0, Qt::AlignLeft);
    rows->addSpacing(2);

    // Both pickers and their captions share this one widget, so a single setVisible() hides or
    // shows the whole row.
    date_frame = new QWidget(frame);
    auto* date_row = new QHBoxLayout(date_frame);
    date_row->setContentsMargins(0, 0, 0, 5);
    date_row->setSpacing(0);
    // The date comes through OutsideWorld, so a scripted world decides what the pickers take as
    // today. It is asked for at each call, which keeps it right past midnight, and the lambda
    // holds a copy of world_ instead of `this`.
    auto today = [world = world_] { return world->today(); };
    date_row->addWidget(label(QStringLiteral("Start Date:"), date_frame));
    date_row->addSpacing(5);
    start_date = new DatePicker(date_frame, today, CALENDAR_AVAILABLE);
    date_row->addWidget(start_date);
    date_row->addSpacing(15);
    date_row->addWidget(label(QStringLiteral("End Date:"), date_frame));
    date_row->addSpacing(5);
    end_date = new DatePicker(date_frame, today, CALENDAR_AVAILABLE);
    date_row->addWidget(end_date);
    if (!CALENDAR_AVAILABLE) {
        date_row->addSpacing(10);
        date_row->addWidget(label(QStringLiteral("(calendar widget not installed)"), date_frame, "gray"));
    }
    date_row->addStretch(1);
    rows->addWidget(date_frame);

    // Adds one row of tick boxes in the order given. The pairs hold pointers because an
    // initializer list copies its elements: through the pointer each box is bound to the window's
    // own value, not to a copy. None of them may be null.
    auto check_row = [&](std::initializer_list<std::pair<const char*, BoundBool*>> boxes) {
        rows->addSpacing(2);
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        bool first = true;
        for (const auto& [text, value] : boxes) {
            // The 15 px gap goes before every box but the first, so the row starts flush with the
            // frame's margin.
            if (!first) row->addSpacing(15);
            first = false;
            auto* box = new QCheckBox(QString::fromUtf8(text), frame);
            bind_check_box(box, *value);
            row->addWidget(box);
        }
        row->addStretch(1);
        rows->addLayout(row);
        rows->addSpacing(2);
    };
    check_row({{"Android-style emojis", &use_emoji_images},
               {"Extract images", &extract_images},
               {"Extract videos", &extract_videos},
               {"Extract voice messages", &extract_audio}});
    check_row({{"Generate hash report", &generate_hash_report}, {"Zip output files", &zip_output}});

    rows->addSpacing(2);
    auto* bates_row = new QHBoxLayout();
    bates_row->setSpacing(0);
    auto* bates = new QCheckBox(QStringLiteral("Bates numbering:"), frame);
    bind_check_box(bates, use_bates_numbering, [this] { toggle_bates_fields(); });
    bates_row->addWidget(bates);
    // A captioned entry of the row, bound to `value`.
    auto bates_entry = [&](const QString& caption, int width_chars, BoundText& value) {
        // The gap before the caption is wider than the one after it, 10 px against 2, so each
        // caption visibly belongs to the entry on its right.
        bates_row->addSpacing(10);
        bates_row->addWidget(label(caption, frame));
        bates_row->addSpacing(2);
        QLineEdit* field = entry(frame, width_chars);
        bind_line_edit(field, value);
        bates_row->addWidget(field);
        return field;
    };
    // Both entries are kept as members because toggle_bates_fields() enables and disables them.
    bates_prefix_entry = bates_entry(QStringLiteral("Prefix:"), 12, bates_prefix);
    bates_start_entry = bates_entry(QStringLiteral("Start #:"), 10, bates_start);
    bates_row->addSpacing(10);
    bates_row->addWidget(label(QStringLiteral("(e.g., DOC-000001)"), frame));
    bates_row->addStretch(1);
    rows->addLayout(bates_row);
    rows->addSpacing(2);

    // Brings the widgets into line with the starting values, before any box is clicked. Both calls
    // must come after the rows are built, since they use date_frame and the two Bates entries
    // without a null check.
    toggle_date_pickers();
    toggle_bates_fields();
}

// The row is hidden, not disabled, so the layout closes the gap it leaves. The pickers stay alive
// and keep their dates for when it is shown again.
void SMSConverterGUI::toggle_date_pickers() { date_frame->setVisible(!export_all_dates.get()); }

// Unlike the dates, these entries stay in view and keep their texts; without the tick they only
// refuse input.
void SMSConverterGUI::toggle_bates_fields() {
    bates_prefix_entry->setEnabled(use_bates_numbering.get());
    bates_start_entry->setEnabled(use_bates_numbering.get());
}

// Stacks the export button, the progress bar and the status line without a frame around them.
// `parent` must already have a layout. The button and bar are kept as members for use during an
// export, while the status line is reached only through status_var.
void SMSConverterGUI::create_action_section(QWidget* parent) {
    auto* frame = new QWidget(parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    parent->layout()->addWidget(frame);

    export_btn = new QPushButton(QStringLiteral("Export to PDFs"), frame);
    QFont f(QStringLiteral("Helvetica"), 14);
    f.setBold(true);
    export_btn->setFont(f);
    export_btn->setCursor(Qt::PointingHandCursor);
    // Every state keeps a 3 px border, normally in the button's own colour, so the focus ring
    // appears without changing the button's size. Later rules win over earlier ones of equal
    // weight: a button both hovered and focused has the #005A9E background with the #1B1B1B ring,
    // and the disabled rule, being last, overrides both.
    export_btn->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #0078D4; color: white; padding: 7px 27px; border: 3px solid #0078D4; }"
        "QPushButton:hover, QPushButton:pressed { background-color: #005A9E; border-color: #005A9E; color: white; }"
        // The keyboard's focus is a dark ring that stands out on the blue.
        "QPushButton:focus { border: 3px solid #1B1B1B; }"
        "QPushButton:disabled { background-color: #7FB3DD; border-color: #7FB3DD; color: #EEEEEE; }"));
    connect(export_btn, &QPushButton::clicked, this,
            [this] { guarded("Export to PDFs", [this] { export_pdf(); }); });
    layout->addWidget(export_btn);
    layout->addSpacing(10);

    progress = new QProgressBar(frame);
    // Progress is a percentage, from 0 to 100; the number itself is not drawn on the bar.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    layout->addWidget(progress);
    layout->addSpacing(5);

    // A status can name a long folder: it wraps rather than widening the panel.
    auto* status = new WrappingLabel(frame);
    bind_label(status, status_var);
    layout->addWidget(status);
}

// Builds the read-only preview. The group box is kept as preview_frame so that other code can
// reach the box as well as its text. The text area takes all the height the box is given.
void SMSConverterGUI::create_preview_section(QWidget* parent) {
    auto* box = new QGroupBox(QStringLiteral("Preview"), parent);
    preview_frame = box;
    parent->layout()->addWidget(box);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(5, 5, 5, 5);
    preview_text = new QPlainTextEdit(box);
    preview_text->setReadOnly(true);
    preview_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lines break only between words, at the widget's width; a single word wider than that is not
    // split.
    preview_text->setWordWrapMode(QTextOption::WordWrap);
    preview_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(preview_text, 1);
}

void SMSConverterGUI::_set_export_btn_enabled(bool enabled) { export_btn->setEnabled(enabled); }

// Cancelling gives no folder and leaves output_dir as it was. Both output entries are bound to
// that value, so setting it is enough for either section's button.
void SMSConverterGUI::browse_output() {
    if (auto folder = world_->choose_folder(root, QStringLiteral("Select Output Directory"))) output_dir.set(*folder);
}

}  // namespace sms_gui
