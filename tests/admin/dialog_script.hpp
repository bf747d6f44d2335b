#pragma once
// Answers the tool windows' dialogs from a script: yes or no to questions,
// a chosen file (or a cancel) to file dialogs, the pre-filled text or a
// typed one (or a cancel) to text prompts. Keeps every request.
#include <optional>
#include <vector>

#include <QStringList>

#include "client/dialogs.hpp"

namespace oxle::test {

struct DialogScript {
    std::vector<dialogs::Request> asked;
    bool answer_yes = true;
    std::optional<QString> file;   // the file a file dialog returns; none: cancelled
    std::optional<QString> typed;  // a text prompt's answer; none: the pre-filled text
    bool cancel_text = false;

    DialogScript() {
        dialogs::set_hook([this](const dialogs::Request& request) {
            asked.push_back(request);
            switch (request.kind) {
                case dialogs::Kind::open_file:
                case dialogs::Kind::save_file:
                case dialogs::Kind::folder:
                    return file ? dialogs::Answer{true, *file} : dialogs::Answer{};
                case dialogs::Kind::text:
                    if (cancel_text) return dialogs::Answer{};
                    return dialogs::Answer{true, typed ? *typed : request.initial};
                default:
                    return dialogs::Answer{answer_yes, {}};
            }
        });
    }
    ~DialogScript() { dialogs::set_hook(nullptr); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    // The texts of the requests of `kind`, in the order asked.
    QStringList texts(dialogs::Kind kind) const {
        QStringList out;
        for (const auto& request : asked)
            if (request.kind == kind) out << request.text;
        return out;
    }
    int count(dialogs::Kind kind) const { return int(texts(kind).size()); }
    // The last request of `kind`, or a blank one.
    dialogs::Request last(dialogs::Kind kind) const {
        for (auto it = asked.rbegin(); it != asked.rend(); ++it)
            if (it->kind == kind) return *it;
        return dialogs::Request{kind, {}, {}, {}, {}};
    }
};

}  // namespace oxle::test
