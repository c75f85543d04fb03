/*
 * Checks that shared_error keeps the concrete class of the application's own errors, and answers
 * null for foreign exceptions and for an empty exception_ptr.
 */
#include "app/services.h"

#include "aws/aws_errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace velmora::app
{
namespace
{

TEST(SharedError, KeepsTheClassOfATranslatedErrorAndDropsAnythingElse)
{
    const auto expired = shared_error(std::make_exception_ptr(aws::CredentialsExpiredError("cause", "next")));
    ASSERT_NE(expired, nullptr);
    EXPECT_NE(dynamic_cast<const aws::CredentialsExpiredError*>(expired.get()), nullptr);
    EXPECT_EQ(expired->message(), "cause next");

    std::exception_ptr nested;
    try
    {
        try
        {
            throw std::runtime_error("socket closed");
        }
        catch (...)
        {
            // Throws a type derived from both the given error and std::nested_exception, so a
            // comparison for the exact type would miss it. The class must still be recognised
            // through the base.
            std::throw_with_nested(aws::NetworkUnreachableError("offline", "retry"));
        }
    }
    catch (...)
    {
        nested = std::current_exception();
    }
    EXPECT_NE(dynamic_cast<const aws::NetworkUnreachableError*>(shared_error(nested).get()), nullptr);

    EXPECT_NE(shared_error(std::make_exception_ptr(core::TarnlinkError("a", "b"))), nullptr);
    EXPECT_EQ(shared_error(std::make_exception_ptr(std::runtime_error("raw"))), nullptr);
    EXPECT_EQ(shared_error(nullptr), nullptr);
}

} // namespace
} // namespace velmora::app
