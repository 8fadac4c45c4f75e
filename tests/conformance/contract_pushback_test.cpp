// When the service pushes back: a throttling reply is waited out for as long as it asks and
// the call goes on, a refused access token is renewed once, a reply without a body is told
// by its status, and each refused move names its cause, so that the engine relists only for
// a real clash and sets aside what cannot pass.

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "contract.h"

namespace {

CONTRACT_SUITE(ContractPushback);

using Call = Side::Call;
using Form = Side::RetryAfterForm;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The second try of a throttled call came no sooner than the reply allowed, on the
// service's clock.
void ExpectWaitedOut(Contract& c, Call call, double least) {
    const std::vector<double> tries = c.side.TriesOf(call);
    ASSERT_GE(tries.size(), 2u) << "the call was not sent again";
    EXPECT_GE(tries[1] - tries[0], least - 1e-3);
}

// A failure of one step is reported and the next step still runs.
void Step(const char* what, const std::function<void()>& step) {
    SCOPED_TRACE(what);
    try {
        step();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
}

TYPED_TEST(ContractPushback, ThrottledCallWaitsAsAskedThenSucceeds) {
    Contract& c = this->c;
    if (!c.side.bThrottles) GTEST_SKIP() << "bThrottles false: no service to throttle";
    const std::string root = c.Root();
    const std::string content = Contract::Bytes(3000, 11);
    const std::string folder = c.Fs().CreatFolder("listed", root)->GetID();
    c.Put("inside.bin", folder, "inside");
    const std::string file = c.Put("fetched.bin", root, content)->GetID();
    struct Row {
        const char* what;
        Form form;
    };
    for (const Row& row : {Row{"seconds", Form::Seconds}, Row{"date", Form::Date}}) {
        SCOPED_TRACE(row.what);
        Step("listing", [&] {
            const double least = c.side.ThrottleNext(Call::Listing, row.form, 2);
            EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"inside.bin"});
            ExpectWaitedOut(c, Call::Listing, least);
        });
        Step("download", [&] {
            const double least = c.side.ThrottleNext(Call::Download, row.form, 2);
            EXPECT_TRUE(c.side.Fetch(file) == content);
            ExpectWaitedOut(c, Call::Download, least);
        });
        Step("upload", [&] {
            const std::string name = std::string("sent-") + row.what + ".bin";
            const double least = c.side.ThrottleNext(Call::Upload, row.form, 2);
            std::unique_ptr<FileInfo> put = c.Put(name, root, content);
            ExpectWaitedOut(c, Call::Upload, least);
            EXPECT_EQ(put->GetName(), name);
            EXPECT_EQ(put->GetSize(), 3000);
            EXPECT_TRUE(c.side.Fetch(put->GetID()) == content);
        });
        c.side.ClearPushback();
    }
    // One entry per upload: a try sent again did not leave a second copy.
    EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"fetched.bin", "listed",
                                                             "sent-date.bin", "sent-seconds.bin"}));
}

// The service drops the access token before its time; the refresh token is still good.
TYPED_TEST(ContractPushback, RefusedTokenIsRenewedOnce) {
    Contract& c = this->c;
    if (!c.side.bRefusesTokensEarly) {
        GTEST_SKIP() << "bRefusesTokensEarly false: the side holds no access token";
    }
    const std::string root = c.Root();
    const std::string file = c.Put("kept.txt", root, "kept")->GetID();
    c.side.RefuseCurrentToken();
    EXPECT_EQ(c.ListNames(root), std::multiset<std::string>{"kept.txt"});
    EXPECT_EQ(c.side.Renewals(), 1);
    // The renewed token serves what follows, without a further renewal.
    EXPECT_EQ(c.side.Fetch(file), "kept");
    c.Put("after.txt", root, "after");
    EXPECT_EQ(c.side.Renewals(), 1);
}

// A proxy in front of the service answers 503 without a body: the failure names the status,
// not a parser's complaint about the empty body, and is none of the codes that make the
// engine list again.
TYPED_TEST(ContractPushback, EmptyBody503OnAWriteNamesTheStatus) {
    Contract& c = this->c;
    if (!c.side.bMeets503Empty) GTEST_SKIP() << "bMeets503Empty false: no HTTP on the way";
    const std::string root = c.Root();
    const std::string dest = c.Fs().CreatFolder("dest", root)->GetID();
    const std::string file = c.Put("stays.txt", root, "stays")->GetID();
    struct Row {
        const char* what;
        Call call;
        std::function<void()> write;
    };
    const Row rows[] = {
        {"delete", Call::Delete, [&] { c.Fs().Delete(file); }},
        {"move", Call::Move, [&] { c.Fs().MoveFile(file, "moved.txt", dest); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        c.side.FailWith503Empty(row.call);
        try {
            row.write();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            for (int relist : {2, 17, 33}) EXPECT_NE(error.code().value(), relist) << error.what();
            EXPECT_NE(std::string(error.what()).find("503"), std::string::npos) << error.what();
            EXPECT_EQ(Lower(error.what()).find("json"), std::string::npos) << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("503"), std::string::npos) << error.what();
            EXPECT_EQ(Lower(error.what()).find("json"), std::string::npos) << error.what();
        }
        c.side.ClearPushback();
    }
    EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"dest", "stays.txt"}));
    EXPECT_EQ(c.side.Fetch(file), "stays");
}

// Each cause of a refused move reads as its own code; nothing moved.
TYPED_TEST(ContractPushback, RefusedMoveNamesItsCause) {
    Contract& c = this->c;
    const std::string root = c.Root();
    const std::string box = c.Fs().CreatFolder("box", root)->GetID();
    const std::string sub = c.Fs().CreatFolder("sub", box)->GetID();
    const std::string file = c.Put("file.txt", root, "content")->GetID();
    auto expectUnmoved = [&] {
        EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"box", "file.txt"}));
        EXPECT_EQ(c.ListNames(box), std::multiset<std::string>{"sub"});
        EXPECT_TRUE(c.List(sub).empty());
    };

    for (const std::string& target : {box, sub}) {
        SCOPED_TRACE(target == box ? "folder into itself" : "folder into its own subfolder");
        Contract::ExpectRefused(c.side.iMoveIntoItselfAnswer,
                                [&] { c.Fs().MoveFile(box, "loop", target); });
        expectUnmoved();
    }

    if (c.side.bMovesCheckNames) {
        int iRow = 0;
        for (const auto& [name, answer] : c.side.refusedNames) {
            SCOPED_TRACE("onto the refused name '" + name + "'");
            const std::string folder =
                c.Fs().CreatFolder("names" + std::to_string(++iRow), box)->GetID();
            const std::string mover = c.Put("mover", folder, "mover")->GetID();
            Contract::ExpectRefused(answer, [&] { c.Fs().MoveFile(mover, name, ""); });
            EXPECT_EQ(c.ListNames(folder), std::multiset<std::string>{"mover"});
        }
    }

    if (c.side.bMoveNeedsSpace) {
        SCOPED_TRACE("onto a full account");
        c.side.FillQuota();
        Contract::ExpectCode(kNoSpace, [&] { c.Fs().MoveFile(file, "file.txt", box); });
        c.side.ClearPushback();
        EXPECT_EQ(c.ListNames(root), (std::multiset<std::string>{"box", "file.txt"}));
    }
}

}  // namespace
