/*
 * Edits one tunnel definition in a modal form and hands it back as a value through
 * result_definition. The widgets themselves are the state: load writes a definition into them,
 * their change signals run revalidate, and result_definition reads them back, trimmed. Beside them
 * the dialog keeps the active kind, the endpoint lists received so far, the last picked engine and
 * the verdict on the local port. Endpoint lists arrive from outside: request_endpoints emits a
 * signal, and set_endpoints stores the answer whenever it comes. The buttons that save stay
 * disabled until is_valid holds, which includes a passed port check. The constructor has to build
 * the widgets first, then load values, then check the port, and last record what the form opened
 * with.
 */
#include "ui/tunnel_dialog.h"

#include "aws/model/endpoints.h"
#include "core/text.h"
#include "sessions/tunnel.h"
#include "sessions/tunnel_rows.h"
#include "ui/dialogs.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora::ui
{
namespace
{

using core::RemoteKind;

// The radio buttons appear in this order. The per-kind arrays have three slots, so a further kind
// needs them enlarged, and the tab order in build_ui extended.
constexpr std::array KINDS{RemoteKind::RDS, RemoteKind::ELASTICACHE, RemoteKind::CUSTOM};
// Attempts of duplicate_from to step past ports that other definitions hold.
constexpr int DUPLICATE_PORT_ATTEMPTS = 100;
// Each row of the host list carries its bare host, port and engine under these roles, so that
// picking a row does not have to parse the text shown.
constexpr int HOST_ROLE = Qt::UserRole;
constexpr int PORT_ROLE = Qt::UserRole + 1;
constexpr int ENGINE_ROLE = Qt::UserRole + 2;

// Requires enumerator values 0 to 2. Callers index with at(), so a value beyond that throws
// instead of reading past the array.
std::size_t index_of(RemoteKind kind)
{
    return static_cast<std::size_t>(kind);
}

// Custom leaves the switch and shares the final return, which also covers a value outside the
// enum. There is no default label, so compilers that check switches can point out a kind added
// later.
QString title_of(RemoteKind kind)
{
    switch (kind)
    {
    case RemoteKind::RDS:
        return QStringLiteral("RDS");
    case RemoteKind::ELASTICACHE:
        return QStringLiteral("ElastiCache");
    case RemoteKind::CUSTOM:
        break;
    }
    return QStringLiteral("Custom");
}

// The calls an identity needs for the kind's list, as the empty-list hint names them.
QString permissions_of(RemoteKind kind)
{
    // Everything but RDS gets the ElastiCache text; update_hint rules out Custom before it asks.
    return kind == RemoteKind::RDS ? QStringLiteral("rds:DescribeDBClusters / rds:DescribeDBInstances")
                                   : QStringLiteral("elasticache:DescribeReplicationGroups / DescribeCacheClusters / "
                                                    "DescribeServerlessCaches");
}

// What the Check list calls each kind; Automatic names the one it picks.
QString check_title(core::CheckKind kind)
{
    switch (kind)
    {
    case core::CheckKind::AUTO:
        return QStringLiteral("Automatic");
    case core::CheckKind::POSTGRES:
        return QStringLiteral("PostgreSQL");
    case core::CheckKind::MYSQL:
        return QStringLiteral("MySQL");
    case core::CheckKind::REDIS:
        return QStringLiteral("Redis or Valkey");
    case core::CheckKind::MEMCACHED:
        return QStringLiteral("Memcached");
    case core::CheckKind::HTTP:
        return QStringLiteral("HTTP");
    case core::CheckKind::GREETING:
        return QStringLiteral("Server speaks first (SSH, SMTP…)");
    case core::CheckKind::TCP:
        return QStringLiteral("TCP connection");
    case core::CheckKind::NONE:
        return QStringLiteral("None");
    }
    return {};
}

QString placeholder_of(RemoteKind kind)
{
    switch (kind)
    {
    case RemoteKind::RDS:
        return QStringLiteral("Pick an RDS endpoint, or type a host");
    case RemoteKind::ELASTICACHE:
        return QStringLiteral("Pick an ElastiCache endpoint, or type a host");
    case RemoteKind::CUSTOM:
        break;
    }
    return QString::fromUtf8(TunnelDialog::CUSTOM_PLACEHOLDER);
}

// Goes through UTF-8 so that the form trims by the rule in core. `whole` is a named variable
// because it has to outlive the trimming result until that is copied.
QString trimmed(const QString& text)
{
    const std::string whole = text.toStdString();
    return QString::fromStdString(std::string(core::trim_white_space(whole)));
}

// The range is set before the value: a new QSpinBox ends at 99, so 3306 set first would be cut
// down to 99. The field has no parent yet; the layout it is added to gives it one.
QSpinBox* port_field(int value)
{
    auto* field = new QSpinBox;
    field->setRange(TunnelDialog::MIN_PORT, TunnelDialog::MAX_PORT);
    field->setValue(value);
    // A port is an identifier: 8001, never "8,001", and typed rather than stepped.
    field->setGroupSeparatorShown(false);
    field->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Room for six digits, one more than the longest port, plus 12 pixels for the frame.
    field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("655350")) + 12);
    return field;
}

// The theme colours the status by this property; a changed property only shows after a re-polish.
void set_verdict(QLabel& label, const char* verdict)
{
    label.setProperty("verdict", QString::fromLatin1(verdict));
    label.style()->unpolish(&label);
    label.style()->polish(&label);
}

// Brings both AWS endpoint types into the one shape the host list uses, in the order received, so
// the rest of the dialog does not depend on which service answered.
template <aws::EndpointLike Endpoint> std::vector<OfferedEndpoint> offered(const std::vector<Endpoint>& endpoints)
{
    std::vector<OfferedEndpoint> made;
    made.reserve(endpoints.size());
    for (const Endpoint& endpoint : endpoints)
    {
        made.push_back({endpoint.host, endpoint.port, endpoint.display_text(), endpoint.engine});
    }
    return made;
}

} // namespace

// An edited tunnel keeps its id, and a new one gets a UUID at once, so the id is already fixed
// when the port check needs to tell this tunnel from the others. The running state and the held
// port count only together with `editing`; without it both are dropped.
TunnelDialog::TunnelDialog(std::vector<aws::Instance> instances, std::vector<core::TunnelDef> existing,
                           TunnelDialogOptions options, QWidget* parent)
    : QDialog(parent), instances_(std::move(instances)), existing_(std::move(existing)),
      id_(options.editing ? options.editing->id : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
      own_port_in_use_(options.editing ? options.own_port_in_use : std::nullopt),
      running_(options.editing ? options.running : std::nullopt), dialogs_(options.dialogs)
{
    // Without an explicit held port, the running definition's port is taken. If the session runs
    // on 8001, then 8001 passes the check although its own listener keeps it busy.
    if (running_ && !own_port_in_use_)
    {
        own_port_in_use_ = running_->local_port;
    }
    setWindowTitle(options.editing ? QStringLiteral("Edit tunnel") : QStringLiteral("New tunnel"));
    setModal(true);
    setMinimumWidth(MIN_DIALOG_WIDTH);

    // Has to exist before load, since setting the local port there can start it.
    port_check_timer_ = new QTimer(this);
    port_check_timer_->setSingleShot(true);
    port_check_timer_->setInterval(options.port_check_delay.value_or(std::chrono::milliseconds(PORT_CHECK_DELAY_MS)));
    connect(port_check_timer_, &QTimer::timeout, this, &TunnelDialog::check_local_port);

    build_ui();
    if (running_)
    {
        // A running tunnel is never "started" again: the second button restarts it with what is saved.
        save_and_start_->setText(QStringLiteral("Save && Restart"));
        save_and_start_->setObjectName(QStringLiteral("saveAndRestartButton"));
        save_and_start_->setToolTip(QStringLiteral("Stop the running tunnel, then start it with these values"));
        // Enter now saves without interrupting the live session.
        save_and_start_->setDefault(false);
        save_->setDefault(true);
    }

    // Editing wins when a target to pre-fill is given as well.
    if (options.editing)
    {
        load(*options.editing);
    }
    else if (options.prefill_target_instance)
    {
        select_target(*options.prefill_target_instance);
    }
    // Called directly because build_ui has already checked the remote mode before its signal was
    // connected: loading a remote tunnel toggles nothing, so no signal would bring the enabled
    // states up to date.
    apply_mode();
    update_automatic_check();
    // Gives a verdict at once and stops a timer that load may have started, so the dialog does not
    // open on "checking…".
    check_local_port();
    // Taken from the form and not from `options.editing`, so a value the widgets altered while
    // loading, such as a trimmed name, does not count as the user's change.
    opened_with_ = result_definition();
}

// Creates every widget with its default and connects the change signals at the very end, because
// the handlers use several widgets at once and must not run while some are still null.
void TunnelDialog::build_ui()
{
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("tunnelName"));

    environment_ = new QComboBox;
    environment_->setObjectName(QStringLiteral("tunnelEnvironment"));
    environment_->setToolTip(QString::fromUtf8(ENVIRONMENT_TOOLTIP));
    for (const sessions::EnvironmentChoice& choice : sessions::ENVIRONMENT_CHOICES)
    {
        // The choice without an environment carries empty data. The lookup after the loop searches
        // for that same empty data to make it the initial selection.
        const std::string_view value = choice.environment ? core::to_text(*choice.environment) : std::string_view();
        environment_->addItem(QString::fromUtf8(choice.label.data(), static_cast<qsizetype>(choice.label.size())),
                              QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    }
    environment_->setCurrentIndex(environment_->findData(QString()));

    target_ = new QComboBox;
    target_->setObjectName(QStringLiteral("tunnelTarget"));
    target_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    target_->setMinimumContentsLength(HOST_MIN_CONTENTS_LENGTH);
    for (const aws::Instance& instance : instances_)
    {
        // The id travels as item data, which is what select_target searches and result_definition
        // saves; the text is for display alone.
        target_->addItem(QStringLiteral("%1 — %2").arg(QString::fromStdString(instance.instance_id),
                                                       QString::fromStdString(instance.display_name())),
                         QString::fromStdString(instance.instance_id));
    }

    remote_mode_ = new QRadioButton(QStringLiteral("Remote host through the instance"));
    remote_mode_->setObjectName(QStringLiteral("remoteMode"));
    remote_mode_->setChecked(true);
    instance_mode_ = new QRadioButton(QStringLiteral("Port on the instance itself"));
    instance_mode_->setObjectName(QStringLiteral("instanceMode"));
    auto* modes = new QButtonGroup(this);
    modes->addButton(remote_mode_);
    modes->addButton(instance_mode_);

    kinds_ = new QWidget;
    kinds_->setObjectName(QStringLiteral("connectTo"));
    auto* kinds_row = new QHBoxLayout(kinds_);
    kinds_row->setContentsMargins(0, 0, 0, 0);
    auto* kinds = new QButtonGroup(this);
    for (const RemoteKind kind : KINDS)
    {
        auto* button = new QRadioButton(title_of(kind));
        // data() is read up to a terminating NUL here and in load, so core::to_text has to return
        // views of NUL-terminated text.
        button->setObjectName(QStringLiteral("kind_%1").arg(QString::fromUtf8(core::to_text(kind).data())));
        kinds->addButton(button);
        kinds_row->addWidget(button);
        // A click only: selecting a kind from code (loading a definition) must not clear the host.
        connect(button, &QRadioButton::clicked, this, [this, kind] { on_kind_clicked(kind); });
        kind_buttons_.at(index_of(kind)) = button;
    }
    kinds_row->addStretch(1);
    // Checking a button from code emits toggled but not clicked, so on_kind_clicked does not run
    // and nothing is requested yet.
    kind_button(kind_)->setChecked(true);

    host_ = new QComboBox;
    host_->setObjectName(QStringLiteral("remoteHost"));
    host_->setEditable(true);
    // Suggestions are "host:port — label"; completing to one would put that whole text into the field.
    host_->setCompleter(nullptr);
    host_->setInsertPolicy(QComboBox::NoInsert);
    host_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    host_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    host_->setMinimumContentsLength(HOST_MIN_CONTENTS_LENGTH);
    // Long rows lose their middle, which keeps the start of the host and the end of the label
    // readable.
    host_->view()->setTextElideMode(Qt::ElideMiddle);
    host_->lineEdit()->setPlaceholderText(placeholder_of(kind_));

    hint_ = new QLabel;
    hint_->setObjectName(QStringLiteral("dialogHint"));
    hint_->setWordWrap(true);
    hint_->setTextFormat(Qt::PlainText);
    hint_->hide();

    remote_port_ = port_field(DEFAULT_REMOTE_PORT);
    remote_port_->setObjectName(QStringLiteral("remotePort"));
    local_port_ = port_field(DEFAULT_LOCAL_PORT);
    local_port_->setObjectName(QStringLiteral("localPort"));
    port_status_ = new QLabel;
    port_status_->setObjectName(QStringLiteral("portStatus"));
    port_status_->setTextFormat(Qt::PlainText);
    // A taken port's suggestion does not fit beside the two fields at the narrowest width.
    port_status_->setWordWrap(true);
    auto* local_label = new QLabel(QStringLiteral("Local port"));
    local_label->setBuddy(local_port_);
    auto* ports = new QWidget;
    auto* ports_row = new QHBoxLayout(ports);
    ports_row->setContentsMargins(0, 0, 0, 0);
    ports_row->addWidget(remote_port_);
    ports_row->addSpacing(12);
    ports_row->addWidget(local_label);
    ports_row->addWidget(local_port_);
    ports_row->addSpacing(8);
    ports_row->addWidget(port_status_, 1);

    autostart_ = new QCheckBox(QStringLiteral("Start automatically when this profile loads"));
    autostart_->setObjectName(QStringLiteral("autostart"));

    check_ = new QComboBox;
    check_->setObjectName(QStringLiteral("checkKind"));
    check_->setToolTip(QString::fromUtf8(CHECK_TOOLTIP));
    check_->setAccessibleName(QStringLiteral("Check"));
    // Automatic has to be the first entry of this table: update_automatic_check rewrites the text
    // of row 0, and load falls back to row 0.
    for (const auto& [kind, text] : core::CHECK_KIND_TEXTS)
    {
        check_->addItem(check_title(kind), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Name"), name_);
    form->addRow(QStringLiteral("Environment"), environment_);
    form->addRow(QStringLiteral("Target instance"), target_);
    form->addRow(QString(), remote_mode_);
    form->addRow(QString(), instance_mode_);
    form->addRow(QStringLiteral("Connect to"), kinds_);
    form->addRow(QStringLiteral("Remote host"), host_);
    form->addRow(QString(), hint_);
    form->addRow(QStringLiteral("Remote port"), ports);
    form->addRow(QStringLiteral("Check"), check_);
    form->addRow(QString(), autostart_);

    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    save_ = new QPushButton(QStringLiteral("Save"));
    save_->setObjectName(QStringLiteral("saveButton"));
    // "&&" is a literal ampersand; a single one would underline the S and hide the '&'.
    save_and_start_ = new QPushButton(QStringLiteral("Save && Start"));
    save_and_start_->setObjectName(QStringLiteral("saveAndStartButton"));
    save_and_start_->setDefault(true);
    // reject is virtual, so this reaches the dialog's own override and its question about unsaved
    // changes.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { finish(false); });
    connect(save_and_start_, &QPushButton::clicked, this, [this] { finish(true); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    buttons->addWidget(save_and_start_);

    // Installing the layout on the dialog makes the widgets its children, and so gives them an
    // owner.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    // Links each widget to the one before it, in reading order. This comes after the layout
    // because both widgets of a pair have to be in the same window.
    QWidget* previous = name_;
    for (QWidget* next : std::initializer_list<QWidget*>{
             environment_, target_, remote_mode_, instance_mode_, kind_buttons_[0], kind_buttons_[1], kind_buttons_[2],
             host_, remote_port_, local_port_, check_, autostart_, cancel_, save_, save_and_start_})
    {
        setTabOrder(previous, next);
        previous = next;
    }

    // Environment, check and autostart are not connected: they affect neither whether the form is
    // valid nor what a running tunnel forwards.
    connect(name_, &QLineEdit::textChanged, this, &TunnelDialog::revalidate);
    connect(target_, &QComboBox::currentIndexChanged, this, &TunnelDialog::revalidate);
    connect(host_, &QComboBox::editTextChanged, this, &TunnelDialog::revalidate);
    connect(host_, &QComboBox::editTextChanged, this, &TunnelDialog::update_automatic_check);
    connect(remote_port_, &QSpinBox::valueChanged, this, &TunnelDialog::revalidate);
    connect(remote_port_, &QSpinBox::valueChanged, this, &TunnelDialog::update_automatic_check);
    // activated fires for a choice by the user and not for index changes from code, so refilling
    // the list does not count as a pick.
    connect(host_, &QComboBox::activated, this, &TunnelDialog::on_host_picked);
    // One button is enough to watch, since the group unchecks it whenever the other one is chosen.
    connect(remote_mode_, &QRadioButton::toggled, this, &TunnelDialog::apply_mode);
    connect(local_port_, &QSpinBox::valueChanged, this, &TunnelDialog::on_local_port_changed);
}

// Resolves Automatic against the current port and engine and shows the outcome, for example
// "Automatic (PostgreSQL)". Only the text of the row changes; its data stays, so the saved value
// is still automatic and not the check named here.
void TunnelDialog::update_automatic_check()
{
    const core::CheckKind picked = core::resolve_check(core::CheckKind::AUTO, remote_port_->value(), engine());
    check_->setItemText(0, QStringLiteral("Automatic (%1)").arg(check_title(picked)));
}

QRadioButton* TunnelDialog::kind_button(RemoteKind kind) const
{
    return kind_buttons_.at(index_of(kind));
}

// Fills the form from a definition. A missing remote host means the instance mode; otherwise the
// kind is inferred from the host name, as the definition does not store it. The setters emit
// change signals, so handlers run in between with a half-filled form, and callers settle the port
// verdict afterwards.
void TunnelDialog::load(const core::TunnelDef& definition)
{
    name_->setText(QString::fromStdString(definition.name));
    select_target(definition.target_instance);
    if (definition.remote_host)
    {
        remote_mode_->setChecked(true);
        // Shown without the clean start of a click, and without asking yet: begin_discovery does that.
        show_kind(core::infer_kind(*definition.remote_host));
        // Set before the host text, because the text change makes update_automatic_check compare
        // the field with this host.
        if (definition.engine)
        {
            picked_engine_ = PickedEngine{*definition.remote_host, *definition.engine};
        }
        host_->setEditText(QString::fromStdString(*definition.remote_host));
    }
    else
    {
        instance_mode_->setChecked(true);
    }
    remote_port_->setValue(static_cast<int>(definition.remote_port));
    // The spin box clamps to its range, so 0 would become 1. An unchanged value emits no signal,
    // and so no port check starts by itself.
    local_port_->setValue(static_cast<int>(definition.local_port));
    autostart_->setChecked(definition.autostart);
    // findData gives -1 for an unknown value; max turns that into row 0 instead of an empty
    // selection. The environment below is treated the same way.
    check_->setCurrentIndex(std::max(0, check_->findData(QString::fromUtf8(core::to_text(definition.check).data()))));
    const QString environment =
        definition.environment ? QString::fromUtf8(core::to_text(*definition.environment).data()) : QString();
    environment_->setCurrentIndex(std::max(environment_->findData(environment), 0));
}

// An id that is not in the list leaves the current selection as it is.
void TunnelDialog::select_target(const std::string& instance_id)
{
    const int listed = target_->findData(QString::fromStdString(instance_id));
    if (listed >= 0)
    {
        target_->setCurrentIndex(listed);
    }
}

// The copy keeps this dialog's own id, so the original counts as another tunnel and its port
// cannot be kept. For an original on 8001, a suggested 8002 that another definition holds becomes
// the next starting point, and the search goes on from there.
void TunnelDialog::duplicate_from(const core::TunnelDef& original)
{
    load(original);
    name_->setText(QString::fromStdString(original.name) + QStringLiteral(" copy"));
    std::optional<std::int64_t> chosen;
    std::int64_t from = original.local_port;
    for (int attempt = 0; attempt < DUPLICATE_PORT_ATTEMPTS; ++attempt)
    {
        const std::optional<std::int64_t> suggestion =
            sessions::next_free_port(from, sessions::local_ports_of(existing_));
        if (!suggestion)
        {
            break;
        }
        chosen = suggestion;
        if (!sessions::duplicate_local_port(existing_, *suggestion))
        {
            break;
        }
        from = *suggestion;
    }
    if (!chosen)
    {
        // Every port near it is bound by something: still never the port of another saved tunnel, whose
        // start would collide with this one's; the port check says the chosen one is busy.
        const std::vector<std::int64_t> saved_ports = sessions::local_ports_of(existing_);
        // Takes the lowest higher port that no definition holds: with 8001 as the original and
        // 8002 saved elsewhere, 8003. An original on 65535 leaves nothing to try, so the loaded
        // port stays and the check below reports on it.
        for (std::int64_t port = original.local_port + 1; port <= MAX_PORT && !chosen; ++port)
        {
            if (std::find(saved_ports.begin(), saved_ports.end(), port) == saved_ports.end())
            {
                chosen = port;
            }
        }
    }
    if (chosen)
    {
        local_port_->setValue(static_cast<int>(*chosen));
    }
    // Replaces the "checking…" state that the new port value set off. The new baseline after it
    // lets an untouched copy be closed without a question.
    check_local_port();
    opened_with_ = result_definition();
}

void TunnelDialog::begin_discovery()
{
    request_endpoints(kind_);
}

// An answer for a kind that is not shown is only stored; show_kind lists it later. An empty list
// is stored too, and differs from no answer: the hint then says that nothing was found instead of
// "Loading". A repeated answer replaces the earlier one.
void TunnelDialog::set_endpoints(RemoteKind kind, std::vector<OfferedEndpoint> endpoints)
{
    received_.at(index_of(kind)) = std::move(endpoints);
    if (kind == kind_)
    {
        refill_host_list();
        update_hint();
    }
}

void TunnelDialog::set_endpoints(RemoteKind kind, const std::vector<aws::RdsEndpoint>& endpoints)
{
    set_endpoints(kind, offered(endpoints));
}

void TunnelDialog::set_endpoints(RemoteKind kind, const std::vector<aws::ElastiCacheEndpoint>& endpoints)
{
    set_endpoints(kind, offered(endpoints));
}

// kind_ is set first because the list and the hint are both built from it. Nothing is requested
// here, so load can use it before anyone listens.
void TunnelDialog::show_kind(RemoteKind kind)
{
    kind_ = kind;
    kind_button(kind)->setChecked(true);
    refill_host_list();
    host_->lineEdit()->setPlaceholderText(placeholder_of(kind));
    update_hint();
}

void TunnelDialog::on_kind_clicked(RemoteKind kind)
{
    if (kind == kind_)
    {
        return; // a second click on the chosen kind keeps what was typed
    }
    if (kind != RemoteKind::CUSTOM)
    {
        // A host from one kind's list means nothing to the other kind. Custom keeps both, to edit a pick.
        host_->setEditText(QString());
        remote_port_->setValue(static_cast<int>(core::default_port(kind)));
    }
    // The host has to be cleared before this call, since refilling the list puts back whatever
    // text the field holds.
    show_kind(kind);
    request_endpoints(kind);
}

// Asks for each kind at most once per dialog, as nothing removes a kind from requested_. A signal
// emitted before a listener is connected would therefore be lost for good.
void TunnelDialog::request_endpoints(RemoteKind kind)
{
    if (kind == RemoteKind::CUSTOM || requested_.contains(kind))
    {
        return;
    }
    // Recorded before the signal, so a listener that answers at once finds the request noted. The
    // hint is updated afterwards and shows either "Loading" or the result already received.
    requested_.insert(kind);
    Q_EMIT endpoints_requested(QString::fromUtf8(core::to_text(kind).data()));
    update_hint();
}

// Rebuilds the rows for the active kind without losing what was typed. The text is read first
// because clearing the list empties the field as well.
void TunnelDialog::refill_host_list()
{
    // Adding the first item to an editable drop-down selects it and copies its text into the field.
    const QString typed = host_->currentText();
    host_->clear();
    if (const auto& endpoints = received_.at(index_of(kind_)))
    {
        for (const OfferedEndpoint& endpoint : *endpoints)
        {
            host_->addItem(QString::fromStdString(endpoint.text));
            const int row = host_->count() - 1;
            host_->setItemData(row, QString::fromStdString(endpoint.host), HOST_ROLE);
            host_->setItemData(row, QVariant::fromValue(static_cast<int>(endpoint.port)), PORT_ROLE);
            host_->setItemData(row, QString::fromStdString(endpoint.engine), ENGINE_ROLE);
            // The popup may cut a long row in the middle; the tooltip shows it whole.
            host_->setItemData(row, QString::fromStdString(endpoint.text), Qt::ToolTipRole);
        }
    }
    // No row may count as chosen after a refill. Resetting the index also empties the field, so
    // the typed text goes back last.
    host_->setCurrentIndex(-1);
    host_->setEditText(typed);
}

// Splits a picked row into its parts: for a row shown as "db:5432 — orders", the field gets "db"
// and the remote port 5432.
void TunnelDialog::on_host_picked(int index)
{
    if (index < 0)
    {
        return;
    }
    // The saved host is the bare name; the port and label shown in the list are not part of it.
    const QString host = host_->itemData(index, HOST_ROLE).toString();
    const QString engine = host_->itemData(index, ENGINE_ROLE).toString();
    // Cleared first, so an endpoint without an engine does not inherit the one picked before it.
    // The new engine is set ahead of the host text, whose change signal already reads it.
    picked_engine_.reset();
    if (!engine.isEmpty())
    {
        picked_engine_ = PickedEngine{host.toStdString(), engine.toStdString()};
    }
    host_->setEditText(host);
    remote_port_->setValue(host_->itemData(index, PORT_ROLE).toInt());
}

// Four states: not asked yet and endpoints present both hide the label, asked without an answer
// shows "Loading", and an empty answer names the possible causes together, because an empty list
// does not tell them apart.
void TunnelDialog::update_hint()
{
    QString text;
    if (kind_ != RemoteKind::CUSTOM)
    {
        const auto& endpoints = received_.at(index_of(kind_));
        if (!endpoints && requested_.contains(kind_))
        {
            text = QStringLiteral("Loading %1 endpoints…").arg(title_of(kind_));
        }
        else if (endpoints && endpoints->empty())
        {
            text = QStringLiteral("No %1 endpoints found — none exist in this region, or your IAM identity can't "
                                  "call %2. Choose Custom to type a host.")
                       .arg(title_of(kind_), permissions_of(kind_));
        }
    }
    hint_->setText(text);
    hint_->setVisible(!text.isEmpty());
}

bool TunnelDialog::remote_mode() const
{
    return remote_mode_->isChecked();
}

// Compares the field with the picked host on each call instead of forgetting the pick when the
// text changes. Typing another host drops the engine, and typing the picked one again brings it
// back.
std::optional<std::string> TunnelDialog::engine() const
{
    if (!remote_mode() || !picked_engine_ || trimmed(host_->currentText()).toStdString() != picked_engine_->host)
    {
        return std::nullopt;
    }
    return picked_engine_->engine;
}

// Disables the remote fields but leaves their content, so switching back restores the host. The
// check label is refreshed too, because the engine applies only in remote mode.
void TunnelDialog::apply_mode()
{
    const bool remote = remote_mode();
    host_->setEnabled(remote);
    kinds_->setEnabled(remote);
    hint_->setEnabled(remote);
    update_automatic_check();
    revalidate();
}

// Withdraws the last verdict at once, which disables saving until the new port is checked.
// Starting the timer again restarts it: typing 8, 80, 800, 8001 without a long enough pause leads
// to one check, of 8001.
void TunnelDialog::on_local_port_changed()
{
    port_check_passed_ = false;
    port_status_->setText(QStringLiteral("checking…"));
    set_verdict(*port_status_, "checking");
    revalidate();
    port_check_timer_->start();
}

// The order of the cases matters. Another definition's port is refused first, even if nothing
// listens on it now, since both tunnels would collide once started. The tunnel's own held port
// comes next, because the availability test after it would call that port busy.
void TunnelDialog::check_local_port()
{
    // A direct call makes a pending delayed check pointless.
    port_check_timer_->stop();
    const std::int64_t port = local_port_->value();
    if (const auto other = sessions::duplicate_local_port(existing_, port, id_))
    {
        port_check_passed_ = false;
        port_status_->setText(QStringLiteral("✗ already used by “%1”").arg(QString::fromStdString(other->name)));
    }
    else if (own_port_in_use_ == port)
    {
        // Editing a running tunnel: its own listener holds the port, and it keeps it until its next start.
        port_check_passed_ = true;
        port_status_->setText(QStringLiteral("✓ held by this tunnel"));
    }
    else if (!sessions::local_port_available(port))
    {
        port_check_passed_ = false;
        QString text = QStringLiteral("✗ port %1 is already in use").arg(port);
        if (const auto suggestion = sessions::next_free_port(port, sessions::local_ports_of(existing_, id_)))
        {
            text += QStringLiteral(" — %1 is free").arg(*suggestion);
        }
        port_status_->setText(text);
    }
    else
    {
        port_check_passed_ = true;
        port_status_->setText(QStringLiteral("✓ free"));
    }
    // "free" also covers the port this tunnel holds itself, so the theme needs no colour of its
    // own for that case.
    set_verdict(*port_status_, port_check_passed_ ? "free" : "taken");
    revalidate();
}

// Reads the stored port verdict and probes nothing, so it is cheap enough to run on each
// keystroke. A name or host of blanks counts as empty, and the host matters only in remote mode.
bool TunnelDialog::is_valid() const
{
    return !trimmed(name_->text()).isEmpty() && target_->currentIndex() >= 0 &&
           (!remote_mode() || !trimmed(host_->currentText()).isEmpty()) && port_check_passed_;
}

// Name, environment, check, engine and autostart are left out on purpose: renaming a running
// tunnel does not call for a restart, while moving it from 8001 to 8002 does. The host is
// optional, so switching between the two modes counts as a change.
bool changes_what_runs(const core::TunnelDef& before, const core::TunnelDef& after)
{
    return before.target_instance != after.target_instance || before.remote_port != after.remote_port ||
           before.local_port != after.local_port || before.remote_host != after.remote_host;
}

void TunnelDialog::revalidate()
{
    const bool valid = is_valid();
    save_->setEnabled(valid);
    // For a running tunnel the second button also needs an edit that alters the forwarding; plain
    // Save is enough for the rest.
    save_and_start_->setEnabled(valid && (!running_ || changes_what_runs(*running_, result_definition())));
}

// start_requested_ is set before accept, because accept closes the dialog and notifies listeners
// that may read it.
void TunnelDialog::finish(bool start)
{
    if (!is_valid())
    {
        return;
    }
    start_requested_ = start;
    accept();
}

// Compares values and keeps no edited flag, so undoing an edit by hand makes the form unchanged
// again.
bool TunnelDialog::has_changes() const
{
    return result_definition() != opened_with_;
}

void TunnelDialog::reject()
{
    if (dialogs_ != nullptr && has_changes())
    {
        const std::optional<std::size_t> answer = dialogs_->ask(
            this, {.icon = QMessageBox::Warning,
                   .title = QStringLiteral("Discard changes?"),
                   .text = QStringLiteral("Discard your changes to this tunnel?"),
                   .informative_text = QStringLiteral("They have not been saved."),
                   .buttons = {MessageButton::custom(QStringLiteral("Discard"), QMessageBox::DestructiveRole),
                               MessageButton::custom(QStringLiteral("Keep Editing"), QMessageBox::RejectRole)},
                   .default_button = 1});
        // The answer is the index of the button, and 0 is Discard. An absent answer differs from 0
        // as well, so the dialog stays open and the edits are kept.
        if (answer != 0U)
        {
            return;
        }
    }
    QDialog::reject();
}

std::optional<core::Environment> TunnelDialog::environment() const
{
    return core::environment_from_text(environment_->currentData().toString().toStdString());
}

// Also runs on an incomplete form, through has_changes, so it must not assume valid input: with no
// target selected, the id is simply empty. In instance mode remote_host stays absent, which is how
// load recognises that mode again.
core::TunnelDef TunnelDialog::result_definition() const
{
    core::TunnelDef definition;
    definition.id = id_;
    definition.name = trimmed(name_->text()).toStdString();
    definition.target_instance = target_->currentData().toString().toStdString();
    definition.remote_port = remote_port_->value();
    definition.local_port = local_port_->value();
    if (remote_mode())
    {
        definition.remote_host = trimmed(host_->currentText()).toStdString();
    }
    definition.autostart = autostart_->isChecked();
    definition.environment = environment();
    // Text that names no known check falls back to Automatic.
    definition.check =
        core::check_kind_from_text(check_->currentData().toString().toStdString()).value_or(core::CheckKind::AUTO);
    definition.engine = engine();
    return definition;
}

} // namespace velmora::ui
