#pragma once

#include <string>
#include <vector>

#include "model/ThreadConfig.h"

namespace QuorvaneServer {

// The text of the project file, kept thread by thread between saves: a save writes anew only the
// threads whose records changed, so that a change of one item costs one item's text, not the
// whole network's. The text is the indented JSON of the project tree, byte for byte.
class ProjectText {
public:
    ProjectText() = default;
    ProjectText(const ProjectText&) = delete;
    ProjectText& operator=(const ProjectText&) = delete;

    // The whole text for `threads`; valid until the next call.
    const std::string& build(const Mbus::Slave::Thread::ConfigList& threads);

private:
    struct Piece {
        Mbus::Slave::Thread::Config record;
        std::string text;  // the thread's node as an element of the thread list
    };

    // The text of the tree around the thread list's elements: before the first, after the last.
    void buildFrame();
    std::string pieceText(const Mbus::Slave::Thread::Config& record);

    std::vector<Piece> pieces_;
    std::string head_;
    std::string tail_;
    std::string elementIndent_;
    std::string text_;
};

}  // namespace QuorvaneServer
