/*
 * Checks the request objects that carry an HTTP request: the kind and method numbers of each
 * class, the identifier kept in the ID base, and who owns the payload. A payload enters by
 * unique_ptr and belongs to the object from then on, while copyPayload() returns a separate one;
 * the tests show this by changing the copy and reading the original. Which classes offer such a
 * copy is settled by the static_asserts at the end, so a change there stops the build and not a
 * test run.
 */
#include "web/ReceiveItem.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RI = Common::ReceiveItem;
namespace HTTP = Common::JSONObject::HTTPMessage;
using Mbus::Slave::Device::Tag::DataType;

TEST(ReceiveItem, KindAndMethodOfEveryClass)
{
    // All bits are set, so a detour through a narrower unsigned type would lose the upper ones and
    // fail the comparison below.
    const Common::ConnectionId connection = 0xFFFF'FFFF'FFFF'FFFFull;
    struct Row {
        std::unique_ptr<RI::ReceiveItem> item;
        int kind;
        int method;
    };
    // Rows are added one at a time because each holds a unique_ptr, and a braced initializer list
    // would have to copy its elements.
    std::vector<Row> rows;
    // Kind and method are written as plain numbers, not enumerators, so that renumbering an
    // enumeration fails here. By the class names, 0 is GET, 1 PUT, 2 POST and 3 DELETE.
    rows.push_back({std::make_unique<RI::GetConfigSession>(connection), 2, 0});
    rows.push_back({std::make_unique<RI::GetNetwork>(connection), 3, 0});
    rows.push_back({std::make_unique<RI::PostNetworkItems>(connection, std::make_unique<HTTP::NetworkItemList>()), 4, 2});
    rows.push_back({std::make_unique<RI::GetNetworkItem>(connection, 1), 5, 0});
    rows.push_back({std::make_unique<RI::PutNetworkItem>(connection, 1, std::make_unique<HTTP::NetworkItem>()), 6, 1});
    rows.push_back({std::make_unique<RI::DeleteNetworkItem>(connection, 1), 7, 3});
    rows.push_back({std::make_unique<RI::GetModbusBlockList>(connection, 1), 8, 0});
    rows.push_back({std::make_unique<RI::PutModbusBlockList>(connection, 1, std::make_unique<HTTP::ModbusBlockList>()), 9, 1});
    rows.push_back({std::make_unique<RI::GetRegisterListSession>(connection, 1), 10, 0});
    rows.push_back({std::make_unique<RI::PutRegisterList>(connection, 1,
                                                          std::make_unique<std::vector<HTTP::RegisterList>>()), 11, 1});
    rows.push_back({std::make_unique<RI::GetTagConfigList>(connection, 1), 12, 0});
    rows.push_back({std::make_unique<RI::PostTagConfigList>(connection, 1, std::make_unique<HTTP::TagConfigList>()), 13, 2});
    rows.push_back({std::make_unique<RI::PutTagConfigList>(connection, 1, std::make_unique<HTTP::TagConfigWithIDList>()), 14, 1});
    rows.push_back({std::make_unique<RI::DeleteTagConfigList>(connection, 1, std::make_unique<HTTP::TagIdList>()), 15, 3});
    rows.push_back({std::make_unique<RI::GetTagListSession>(connection, 1), 16, 0});
    rows.push_back({std::make_unique<RI::PutTagValueList>(connection, 1, std::make_unique<HTTP::TagIDValuePairList>()), 17, 1});
    rows.push_back({std::make_unique<RI::GetQuorvaneServerConfigProject>(connection), 18, 0});
    rows.push_back({std::make_unique<RI::PutQuorvaneServerConfigProject>(connection, nullptr), 19, 1});
    rows.push_back({std::make_unique<RI::GetVersion>(connection), 23, 0});
    ASSERT_EQ(rows.size(), 19u);
    for (const Row& row : rows) {
        EXPECT_EQ(row.item->getEndpointOperationID(), row.kind);
        EXPECT_EQ(row.item->getHTTPMethod(), row.method) << row.kind;
        EXPECT_EQ(row.item->connectionID, connection) << row.kind;
        // Constructors leave this list empty even when they are given an identifier; filling it is
        // a separate step.
        EXPECT_TRUE(row.item->endpointParameters.empty()) << row.kind;
    }
    // A project PUT without a body owns nothing and is destroyed without fault.
    rows.clear();
}

TEST(ReceiveItem, IdentifierFromThePath)
{
    // The connection comes first and the identifier second. Both are integers, so swapped
    // arguments would compile; two different values make the swap visible.
    const RI::GetTagConfigList request(7, 42);
    const RI::ID& asId = request;
    EXPECT_EQ(asId.id, 42);
    EXPECT_EQ(asId.connectionID, 7u);
}

TEST(ReceiveItem, CopiedPayloadIsIndependent)
{
    auto tags = std::make_unique<HTTP::TagConfigList>();
    tags->tagConfigList.push_back({"t", DataType::int64, 400001, HTTP::TypedValueInt64{DataType::int64, -5}});
    RI::PostTagConfigList request(1, 3, std::move(tags));

    auto copy = request.copyPayload();
    ASSERT_TRUE(copy);
    // Equal in content but at another address: both checks are needed, since a shared object would
    // pass the first one.
    EXPECT_EQ(*copy, *request.payload);
    EXPECT_NE(copy.get(), request.payload.get());
    copy->tagConfigList[0].name = "changed";
    // std::get throws if the copy did not keep the int64 alternative, so this line also checks the
    // type of the copied variant.
    std::get<HTTP::TypedValueInt64>(copy->tagConfigList[0].initialValue).value = 9;
    copy->tagConfigList.push_back({});
    ASSERT_EQ(request.payload->tagConfigList.size(), 1u);
    EXPECT_EQ(request.payload->tagConfigList[0].name, "t");
    EXPECT_EQ(std::get<HTTP::TypedValueInt64>(request.payload->tagConfigList[0].initialValue).value, -5);

    // An empty list copies as an empty list, not as nothing.
    RI::PostNetworkItems post(1, std::make_unique<HTTP::NetworkItemList>());
    auto emptyCopy = post.copyPayload();
    ASSERT_TRUE(emptyCopy);
    EXPECT_TRUE(emptyCopy->networkItemList.empty());
    emptyCopy->networkItemList.emplace_back();
    EXPECT_TRUE(post.payload->networkItemList.empty());

    // This payload is itself the list of identifiers, without a struct around it, so the copy is
    // indexed directly.
    RI::DeleteTagConfigList del(1, 3, std::make_unique<HTTP::TagIdList>(HTTP::TagIdList{1, 2}));
    auto ids = del.copyPayload();
    (*ids)[0] = 5;
    EXPECT_EQ(*del.payload, (HTTP::TagIdList{1, 2}));

    RI::PutModbusBlockList blocks(1, 3, std::make_unique<HTTP::ModbusBlockList>());
    blocks.payload->modbusBlockList.push_back({1, 2, Mbus::Slave::Device::RegisterType::coil, 0});
    auto blockCopy = blocks.copyPayload();
    blockCopy->modbusBlockList[0].numberOfRegisters = 9;
    EXPECT_EQ(blocks.payload->modbusBlockList[0].numberOfRegisters, 2);

    RI::PutTagConfigList put(1, 3, std::make_unique<HTTP::TagConfigWithIDList>());
    EXPECT_TRUE(put.copyPayload()->tagConfigWithIDList.empty());
    RI::PutTagValueList values(1, 3, std::make_unique<HTTP::TagIDValuePairList>());
    EXPECT_TRUE(values.copyPayload()->tagValueList.empty());
}

// Classes without a copy of their payload do not offer one.
template <class T>
concept HasCopyPayload = requires(const T& t) { t.copyPayload(); };
// Pins both groups: a class that gains or loses copyPayload() no longer compiles here and forces a
// decision.
static_assert(HasCopyPayload<RI::PostNetworkItems>);
static_assert(HasCopyPayload<RI::PutTagValueList>);
static_assert(!HasCopyPayload<RI::PutNetworkItem>);
static_assert(!HasCopyPayload<RI::PutRegisterList>);
static_assert(!HasCopyPayload<RI::PutQuorvaneServerConfigProject>);
// GetNetwork takes no payload, and still must not be copyable.
static_assert(!std::is_copy_constructible_v<RI::GetNetwork>);
