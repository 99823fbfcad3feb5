#include "server/ProjectText.h"

#include <boost/json.hpp>

#include <utility>

#include "model/PrettyPrint.h"
#include "model/ProjectTree.h"

namespace QuorvaneServer {

namespace {

// Where an empty array's text "[\n\n<indent>]" opens in the text of a tree without threads.
constexpr const char* kEmptyListOpening = "[\n\n";

}  // namespace

void ProjectText::buildFrame()
{
    const std::string empty = Common::JSONObject::prettyText(writeProjectJson({}));
    const std::size_t opening = empty.find(kEmptyListOpening);
    // "[\n" ends the head; the tail starts with the line end after the last element.
    head_ = empty.substr(0, opening + 2);
    tail_ = empty.substr(opening + 2);
    // The list's closing line is indented one level less than its elements.
    const std::size_t closing = tail_.find(']');
    elementIndent_ = tail_.substr(1, closing - 1) + "    ";
}

std::string ProjectText::pieceText(const Mbus::Slave::Thread::Config& record)
{
    std::string text;
    std::string indent = elementIndent_;
    Common::JSONObject::appendPretty(text, boost::json::value_from(record), indent);
    return text;
}

const std::string& ProjectText::build(const Mbus::Slave::Thread::ConfigList& threads)
{
    if (head_.empty())
        buildFrame();

    // The records come in network order, and between two saves a few are added, changed or
    // removed: a walk along the old pieces finds the unchanged ones, skipping one removed record.
    std::vector<Piece> pieces;
    pieces.reserve(threads.size());
    std::size_t old = 0;
    for (const Mbus::Slave::Thread::Config& record : threads) {
        if (old < pieces_.size() && pieces_[old].record == record) {
            pieces.push_back(std::move(pieces_[old++]));
        } else if (old + 1 < pieces_.size() && pieces_[old + 1].record == record) {
            old += 1;
            pieces.push_back(std::move(pieces_[old++]));
        } else {
            pieces.push_back(Piece{record, pieceText(record)});
            if (old < pieces_.size())
                ++old;  // the record that changed into this one
        }
    }
    pieces_ = std::move(pieces);

    std::size_t size = head_.size() + tail_.size();
    for (const Piece& piece : pieces_)
        size += elementIndent_.size() + piece.text.size() + 2;
    text_.clear();
    text_.reserve(size);
    text_ += head_;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0)
            text_ += ",\n";
        text_ += elementIndent_;
        text_ += pieces_[i].text;
    }
    text_ += tail_;
    return text_;
}

}  // namespace QuorvaneServer
