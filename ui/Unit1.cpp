#include "Unit1.h"

#include "Controls.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QCloseEvent>
#include <limits>
#include <QMessageBox>
#include <QStyledItemDelegate>

TForm1* Form1 = nullptr;

namespace {

const QString NotConnected = QStringLiteral("Not Connected");
const QString Unknown = QStringLiteral("<unknown>");

// Gives every line of a list the same height and the width of the list, so
// that a line too long for it ends in an ellipsis.
class TFixedHeightDelegate : public QStyledItemDelegate {
public:
    TFixedHeightDelegate(int Height, QObject* Parent) : QStyledItemDelegate(Parent), FHeight(Height) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {1, FHeight}; }

private:
    int FHeight;
};

QLineEdit* NewEdit(QWidget* Parent, const char* Name, int X, int Y, const QString& Text, const QString& Accessible)
{
    auto* Edit = new QLineEdit(Text, Parent);
    Edit->setObjectName(QString::fromLatin1(Name));
    Edit->setMaxLength(std::numeric_limits<int>::max());
    Edit->setGeometry(X, Y, 73, 18);
    Edit->setAccessibleName(Accessible);
    QPalette Colours = Edit->palette();
    Colours.setColor(QPalette::Base, Qt::white);
    Colours.setColor(QPalette::Text, Qt::black);
    Edit->setPalette(Colours);
    return Edit;
}

QPushButton* NewButton(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption)
{
    auto* Button = new QPushButton(Caption, Parent);
    Button->setObjectName(QString::fromLatin1(Name));
    Button->setGeometry(X, Y, 65, 17);
    Button->setAccessibleName(Caption);
    Button->setAutoDefault(false);
    return Button;
}

QLabel* NewWhiteLabel(QWidget* Parent, const char* Name, int X, int Y, const QString& Caption,
                      const QString& Accessible = {})
{
    QLabel* Label = NewLabel(Parent, Name, X, Y, Caption);
    QPalette Colours = Label->palette();
    Colours.setColor(QPalette::Window, Qt::black);
    Colours.setColor(QPalette::WindowText, Qt::white);
    Label->setPalette(Colours);
    Label->setAutoFillBackground(true);
    Label->setAccessibleName(Accessible.isEmpty() ? Caption : Accessible);
    return Label;
}

} // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent, Qt::Window)
{
    if (!Form1)
        Form1 = this;
    CreateControls();
    CreateComponents();
    ConnectHandlers();
    TApplication::Run([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QPalette Colours = palette();
    Colours.setColor(QPalette::Window, Qt::black);
    setPalette(Colours);
    setAutoFillBackground(true);
    setFont(SmallFont());
    PlaceCentred(this, 240, 283);

    List = new QListWidget(this);
    List->setObjectName(QStringLiteral("List"));
    List->setGeometry(8, 8, 81, 137);
    List->setFrameShape(QFrame::NoFrame);
    List->setFont(SansFont());
    List->setUniformItemSizes(true);
    // Laid out in batches, visible rows first: a list that grows by every
    // roster answer is not laid out whole for each of them.
    List->setLayoutMode(QListView::Batched);
    List->setItemDelegate(new TFixedHeightDelegate(13, List));
    List->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    List->setAccessibleName(QStringLiteral("Roster"));
    QPalette ListColours = List->palette();
    ListColours.setColor(QPalette::Base, Qt::white);
    ListColours.setColor(QPalette::Text, Qt::black);
    List->setPalette(ListColours);

    UName = NewEdit(this, "UName", 96, 8, QStringLiteral("Username"), QStringLiteral("Username"));
    Password = NewEdit(this, "Password", 96, 32, QString(), QStringLiteral("Password"));
    Password->setEchoMode(QLineEdit::Password);
    NName = NewEdit(this, "NName", 96, 56, QStringLiteral("Nickname"), QStringLiteral("Nickname"));
    Label1 = NewWhiteLabel(this, "Label1", 176, 8, QStringLiteral("Username"));
    Label2 = NewWhiteLabel(this, "Label2", 176, 32, QStringLiteral("Password"));
    Server = NewEdit(this, "Server", 96, 80, QString::fromLatin1(DefaultServer), QStringLiteral("Server"));
    Label3 = NewWhiteLabel(this, "Label3", 176, 56, QStringLiteral("Nickname"));
    Label4 = NewWhiteLabel(this, "Label4", 176, 80, QStringLiteral("Server"));
    Priority = NewEdit(this, "Priority", 96, 104, QStringLiteral("10"), QStringLiteral("Priority"));
    Status = NewEdit(this, "Status", 96, 128, QStringLiteral("My status here"), QStringLiteral("Status"));
    Label5 = NewWhiteLabel(this, "Label5", 176, 104, QStringLiteral("Priority"));
    Label6 = NewWhiteLabel(this, "Label6", 176, 128, QStringLiteral("Status"));
    Button1 = NewButton(this, "Button1", 8, 224, QStringLiteral("Get Groups"));
    Button2 = NewButton(this, "Button2", 88, 152, QStringLiteral("Re-Send Status"));
    DButton = NewButton(this, "DButton", 168, 152, QStringLiteral("Disconnect"));
    Button4 = NewButton(this, "Button4", 88, 224, QStringLiteral("Add to Roster"));
    RUsername = NewEdit(this, "RUsername", 8, 176, QStringLiteral("Username"), QStringLiteral("Username"));
    RGroup = NewEdit(this, "RGroup", 8, 200, QStringLiteral("online"), QStringLiteral("Roster Group"));
    Label7 = NewWhiteLabel(this, "Label7", 88, 176, QStringLiteral("Username"));
    Label8 = NewWhiteLabel(this, "Label8", 88, 200, QStringLiteral("Roster Group"));
    Button5 = NewButton(this, "Button5", 8, 152, QStringLiteral("Connect"));
    Button6 = NewButton(this, "Button6", 168, 224, QStringLiteral("Del from Roster"));
    Label9 = NewWhiteLabel(this, "Label9", 8, 248, QStringLiteral("Server:"));
    Label10 = NewWhiteLabel(this, "Label10", 8, 264, QStringLiteral("Protocol:"));
    SText = NewWhiteLabel(this, "SText", 56, 248, Unknown, QStringLiteral("Server:"));
    PText = NewWhiteLabel(this, "PText", 56, 264, Unknown, QStringLiteral("Protocol:"));
    Button3 = NewButton(this, "Button3", 167, 176, QStringLiteral("Send Message"));

    QWidget* TabOrder[] = {List,    UName,     Password, NName,   Server,  Priority, Status,  Button1,
                           Button2, DButton,   Button4,  RUsername, RGroup, Button5,  Button6, Button3};
    for (std::size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);
}

void TForm1::CreateComponents()
{
    TCP1.Host = DefaultServer;
    TCP1.Port = DefaultPort;
    Voxlin1 = std::make_unique<TVoxlin>();
    Voxlin1->SetClientName("Windows Voxlin Client");
    Voxlin1->SetClientPriority(10);
    Voxlin1->SetClientStatus("I'm Online now");
}

void TForm1::ConnectHandlers()
{
    auto OnClick = [this](QPushButton* Button, void (TForm1::*Handler)(QObject*)) {
        connect(Button, &QPushButton::clicked, this,
                [this, Button, Handler] { TApplication::Run([&] { (this->*Handler)(Button); }); });
    };
    OnClick(Button5, &TForm1::Button5Click);
    OnClick(DButton, &TForm1::DButtonClick);
    OnClick(Button2, &TForm1::Button2Click);
    OnClick(Button1, &TForm1::Button1Click);
    OnClick(Button4, &TForm1::Button4Click);
    OnClick(Button6, &TForm1::Button6Click);
    OnClick(Button3, &TForm1::Button3Click);

    TCP1.OnConnect = [this](TTCPClient* Sender, TSocket Socket) { TCP1Connect(Sender, Socket); };
    TCP1.OnData = [this](TTCPClient* Sender, TSocket Socket) { TCP1Data(Sender, Socket); };
    TCP1.OnClose = [this](TTCPClient* Sender, TSocket Socket) { TCP1Close(Sender, Socket); };
    TCP1.OnError = [this](TTCPClient* Sender, int Error, std::string Msg) { TCP1Error(Sender, Error, Msg); };

    using namespace std::placeholders;
    Voxlin1->SetOnNewNote(std::bind(&TForm1::Voxlin1NewNote, this, _1, _2, _3, _4, _5, _6, _7, _8));
    Voxlin1->SetOnServerInfo(std::bind(&TForm1::Voxlin1ServerInfo, this, _1, _2, _3));
    Voxlin1->SetOnSendData(std::bind(&TForm1::Voxlin1SendData, this, _1, _2));
    Voxlin1->SetOnRosterUpdate(std::bind(&TForm1::Voxlin1RosterUpdate, this, _1));
}

void TForm1::FormCreate(QObject*)
{
    ShowConnectionState("Not Connected");
}

void TForm1::FormClose(QObject*, TCloseAction&)
{
    DButton->click();
}

void TForm1::closeEvent(QCloseEvent* Event)
{
    TCloseAction Action = caHide;
    TApplication::Run([&] { FormClose(this, Action); });
    if (Action == caNone)
        Event->ignore();
    else
        Event->accept();
}

void TForm1::ShowConnectionState(const AnsiString& Text)
{
    const AnsiString Title = "Voxlin - " + Text;
    TApplication::SetTitle(Title);
    setWindowTitle(FromWire(Title));
}

void TForm1::Button5Click(QObject*)
{
    Voxlin1->SetUserName(ToWire(UName->text()));
    Voxlin1->SetUserPassword(ToWire(Password->text()));
    Voxlin1->SetUserNickName(ToWire(NName->text()));
    Voxlin1->SetClientPriority(StrToInt(ToWire(Priority->text())));
    Voxlin1->SetClientStatus(ToWire(Status->text()));
    TCP1.Host = ToWire(Server->text());
    TCP1.Open();
}

void TForm1::DButtonClick(QObject*)
{
    Voxlin1->Logout();
    TCP1.Close();
    List->clear();
    FRosterLines.clear();
    ShowConnectionState("Not Connected");
    SetCaption(SText, Unknown);
    SetCaption(PText, SText->text());
}

void TForm1::Button2Click(QObject*)
{
    Voxlin1->SetClientPriority(StrToInt(ToWire(Priority->text())));
    Voxlin1->SetClientStatus(ToWire(Status->text()));
}

void TForm1::Button1Click(QObject*)
{
    Voxlin1->RequestGroups();
}

void TForm1::Button4Click(QObject*)
{
    Voxlin1->AddToRoster(ToWire(RGroup->text()), ToWire(RUsername->text()));
}

void TForm1::Button6Click(QObject*)
{
    QMessageBox Box(QMessageBox::NoIcon, QStringLiteral("Sorry"), QStringLiteral("Not working yet.."),
                    QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("SorryBox"));
    Box.exec();
}

void TForm1::Button3Click(QObject*)
{
    auto* Note = new TNewNote(this);
    Note->show();
    Note->raise();
    Note->activateWindow();
}

void TForm1::TCP1Connect(TTCPClient*, TSocket)
{
    ShowConnectionState("Connected");
    Voxlin1->Login();
    Voxlin1->RequestGroups();
}

void TForm1::TCP1Data(TTCPClient*, TSocket)
{
    AnsiString Text;
    TCP1.Read(Text);
    Voxlin1->ReceiveData(Text);
}

void TForm1::TCP1Close(TTCPClient*, TSocket)
{
    DButtonClick(this);
}

void TForm1::TCP1Error(TTCPClient*, int, std::string Msg)
{
    const bool WasConnected = Voxlin1->LoggedIn();
    DButtonClick(this);
    const QString Host = FromWire(TCP1.Host);
    const QString Text = WasConnected ? QStringLiteral("The connection to %1 failed: %2.").arg(Host, FromWire(Msg))
                                      : QStringLiteral("Cannot connect to %1: %2.").arg(Host, FromWire(Msg));
    QMessageBox Box(QMessageBox::Warning, FromWire(TApplication::Title()), Text, QMessageBox::Ok, this);
    Box.setObjectName(QStringLiteral("ConnectionErrorBox"));
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

void TForm1::Voxlin1SendData(TVoxlin*, AnsiString Data)
{
    TCP1.Send(Data);
}

void TForm1::Voxlin1ServerInfo(TVoxlin*, AnsiString Version, AnsiString Protocol)
{
    SetCaption(SText, FromWire(Version));
    SetCaption(PText, FromWire(Protocol));
}

void TForm1::Voxlin1NewNote(TVoxlin*, AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                            AnsiString Priority, AnsiString Subject, AnsiString Message)
{
    ShowNote(std::move(From), std::move(FromNickName), std::move(Ext), std::move(Thread), std::move(Priority),
             std::move(Subject), std::move(Message));
}

namespace {

// Whether Line is the roster line of User in Group.
bool IsRosterLine(const AnsiString& Line, const AnsiString& User, const AnsiString& Group)
{
    static constexpr std::string_view Middle = " - [";
    const std::string_view Text = Line;
    return Text.size() == User.size() + Middle.size() + Group.size() + 1 && Text.starts_with(User) &&
           Text.substr(User.size(), Middle.size()) == Middle &&
           Text.substr(User.size() + Middle.size(), Group.size()) == Group && Text.back() == ']';
}

} // namespace

void TForm1::Voxlin1RosterUpdate(TVoxlin*)
{
    // Rows that already show their line stay; the rest is replaced. The
    // list ends as a rebuild from nothing leaves it: no selection, at the top.
    const bool InStep = static_cast<std::size_t>(List->count()) == FRosterLines.size();
    std::size_t Keep = 0;
    std::vector<AnsiString> Tail;
    TStringList Groups;
    Voxlin1->GetGroups(Groups);
    TStringList Users;
    for (const AnsiString& Group : Groups) {
        Users.clear();
        Voxlin1->GetGroupUsers(Group, Users);
        for (const AnsiString& User : Users) {
            if (InStep && Tail.empty() && Keep < FRosterLines.size() && IsRosterLine(FRosterLines[Keep], User, Group))
                ++Keep;
            else
                Tail.push_back(User + " - [" + Group + "]");
        }
    }
    if (Keep == 0)
        List->clear();
    else if (static_cast<int>(Keep) < List->count())
        List->model()->removeRows(static_cast<int>(Keep), List->count() - static_cast<int>(Keep));
    FRosterLines.resize(Keep);
    QStringList Lines;
    Lines.reserve(static_cast<qsizetype>(Tail.size()));
    for (AnsiString& Line : Tail) {
        Lines << FromWire(Line);
        FRosterLines.push_back(std::move(Line));
    }
    List->addItems(Lines);
    List->setCurrentItem(nullptr);
    List->clearSelection();
    List->scrollToTop();
}

void TForm1::ShowNote(AnsiString From, AnsiString FromNickName, AnsiString Ext, AnsiString Thread,
                      AnsiString Priority, AnsiString Subject, AnsiString Message)
{
    auto* Note = new TMForm(this);
    SetCaption(Note->From, FromWire(From));
    SetCaption(Note->Nick, FromWire(FromNickName));
    SetCaption(Note->Ext, FromWire(Ext));
    SetCaption(Note->Priority, FromWire(Priority));
    SetCaption(Note->Thread, FromWire(Thread));
    SetCaption(Note->Subject, FromWire(Subject));
    Note->AddLine(FromWire(Message));
    Note->setWindowTitle(QStringLiteral("Voxlin Note: ") + FromWire(Subject));
    Note->show();
    Note->raise();
    Note->activateWindow();
}
