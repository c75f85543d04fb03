// A look at every widget in each of its states, light and dark: `ui_gallery` browses them in a window,
// `ui_gallery --save DIR` writes one PNG per page, state and appearance and exits.

#include "appearance.h"
#include "browser.h"
#include "gallery.h"

#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace
{

using velmora::ui::Appearance;

// The name serves both as the value matched against --appearance and as the last part of the file
// name.
struct Target
{
    Appearance appearance;
    const char* name;
};

constexpr Target TARGETS[] = {{Appearance::LIGHT_MODE, "light"}, {Appearance::DARK_MODE, "dark"}};

// An empty filter lets everything through; otherwise the match is exact and case-sensitive, so
// "Dark" does not select "dark".
bool wanted(const QStringList& filter, const QString& value)
{
    return filter.isEmpty() || filter.contains(value);
}

// Returns the process exit code: 0 when at least one image was written and none failed, otherwise
// 1. A failed image is reported and counted, and the rest are still tried.
int save(velmora::gallery::AppearanceSwitch& appearance, const QString& dir, const QStringList& page_filter,
         const QStringList& appearance_filter)
{
    // mkpath() creates missing parents too and also succeeds when the directory already exists.
    if (!QDir().mkpath(dir))
    {
        static_cast<void>(std::fprintf(stderr, "ui_gallery: cannot create %s\n", qPrintable(dir)));
        return 1;
    }
    int written = 0;
    int failed = 0;
    for (const auto& target : TARGETS)
    {
        if (!wanted(appearance_filter, target.name))
        {
            continue;
        }
        // Must come before render(), because a shot is built in the appearance in force at that
        // moment.
        appearance.use(target.appearance);
        for (const auto& page : velmora::gallery::pages())
        {
            if (!wanted(page_filter, page.name))
            {
                continue;
            }
            for (const auto& shot : page.shots)
            {
                // Page "tunnel_panel", state "groups" and target "dark" give
                // tunnel_panel-groups-dark.png.
                const QString path =
                    QDir(dir).filePath(QStringLiteral("%1-%2-%3.png").arg(page.name, shot.state, target.name));
                const QImage image = velmora::gallery::render(shot);
                if (image.isNull() || !image.save(path))
                {
                    static_cast<void>(std::fprintf(stderr, "ui_gallery: could not write %s\n", qPrintable(path)));
                    ++failed;
                    continue;
                }
                // Written paths go to stdout and problems to stderr, so a script can read the list
                // of files by itself.
                static_cast<void>(std::printf("%s\n", qPrintable(path)));
                ++written;
            }
        }
    }
    if (written == 0)
    {
        static_cast<void>(std::fprintf(stderr, "ui_gallery: nothing matched\n"));
        return 1;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Saving needs no display: default to the offscreen platform unless one was chosen.
    for (int i = 1; i < argc; ++i)
    {
        // The arguments are scanned by hand because the QApplication constructor already picks the
        // platform plugin, while the parser runs only after it.
        if (std::strcmp(argv[i], "--save") == 0 && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("ui_gallery");

    QCommandLineParser parser;
    parser.setApplicationDescription("Every Velmora widget in each of its states, light and dark.");
    parser.addHelpOption();
    const QCommandLineOption save_option("save", "Write one PNG per page, state and appearance to DIR and exit.",
                                         "DIR");
    const QCommandLineOption page_option("page", "Only this page (repeatable).", "NAME");
    const QCommandLineOption appearance_option(
        "appearance", "Only this appearance when saving (repeatable); the one to start in when browsing.", "NAME");
    const QCommandLineOption list_option("list", "Print every page and state and exit.");
    parser.addOptions({save_option, page_option, appearance_option, list_option});
    // Prints the message and exits by itself on --help or an unknown option.
    parser.process(app);

    velmora::ui::apply(app);
    // Created after the theme is applied, so whatever palette is in force by then is the one use()
    // goes back to. It is declared before the browser, which keeps a reference to it and so must
    // be destroyed first.
    velmora::gallery::AppearanceSwitch appearance(app);

    // Checked before --save, so --list wins when both are given; it prints all pages whatever
    // --page says.
    if (parser.isSet(list_option))
    {
        for (const auto& page : velmora::gallery::pages())
        {
            for (const auto& shot : page.shots)
            {
                std::printf("%s-%s\n", qPrintable(page.name), qPrintable(shot.state));
            }
        }
        return 0;
    }
    if (parser.isSet(save_option))
    {
        return save(appearance, parser.value(save_option), parser.values(page_option),
                    parser.values(appearance_option));
    }
    std::optional<Appearance> start;
    // With no value, or with several, there is no single appearance to start in and the window
    // opens in the system's.
    if (parser.values(appearance_option).size() == 1)
    {
        start = parser.value(appearance_option) == "dark" ? Appearance::DARK_MODE : Appearance::LIGHT_MODE;
    }
    velmora::gallery::Browser browser(appearance, start);
    browser.show();
    return QApplication::exec();
}
