// The program with a dialog hook, for tests that start it as a process: every
// dialog is declined and logged as "kind<TAB>title<TAB>text" lines to the file
// named by OXLE_TEST_DIALOG_LOG, so a start-up failure ends instead of waiting
// for a click nobody gives. The shipped program has no such hook.
#include <QFile>
#include <QTextStream>

#include "admin/program.hpp"
#include "client/dialogs.hpp"

int main(int argc, char** argv) {
    const QString file = qEnvironmentVariable("OXLE_TEST_DIALOG_LOG");
    if (!file.isEmpty()) {
        oxle::dialogs::set_hook([file](const oxle::dialogs::Request& request) {
            QFile out(file);
            if (out.open(QIODevice::Append | QIODevice::Text)) {
                QTextStream stream(&out);
                stream << oxle::dialogs::kind_name(request.kind) << '\t' << request.title << '\t'
                       << request.text << '\n';
            }
            return oxle::dialogs::Answer{};
        });
    }
    return oxle::run_program(argc, argv);
}
