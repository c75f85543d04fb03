/*
 * Checks both directions of the AWS wire formats: a service model plus JSON parameters becomes an
 * HTTP request, and an HTTP response becomes JSON again or a ServiceError. Nothing is sent;
 * serialize_request, parse_response and parse_error are called directly and compared with exact
 * bodies, headers and values. The models are the built-in ones, apart from a small inline model
 * for flattened lists and maps. Failures differ by direction: parameters that do not fit throw
 * std::invalid_argument, an unreadable success body throws ResponseParseError, and a damaged error
 * body still yields a ServiceError.
 */
#include "aws/api/protocols.h"

#include <gtest/gtest.h>

namespace velmora::aws::api
{
namespace
{

using core::Json;

const ServiceModel& model(std::string_view service)
{
    return builtin_service_model(service);
}

// Supplies the status 200 that reappears as HTTPStatusCode in the expected ResponseMetadata.
HttpResponse ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    return {200, std::move(headers), std::move(body)};
}

// Compares names exactly, unlike the lookup on HttpResponse, so the tests also pin how each header
// is spelled. The pointer refers into request and is valid only as long as that object lives; it
// is null when the header is absent.
const std::string* find_header(const HttpRequest& request, std::string_view name)
{
    for (const auto& [key, value] : request.headers)
    {
        if (key == name)
        {
            return &value;
        }
    }
    return nullptr;
}

// Expected bodies match what botocore's serialisers produce (spaces as %20 rather than '+').
TEST(ProtocolRequests, FormEncodedQueryAndEc2Dialects)
{
    // The rows show three ways to name list items, all counted from 1. STS puts "member" before
    // the index, as in Tags.member.1.Key. EC2 uses a singular name with the index straight after
    // it, so InstanceIds becomes InstanceId.1. RDS keeps the list name and adds the item name, as
    // in Filters.Filter.1.Values.Value.1.
    const struct
    {
        std::string service;
        std::string operation;
        // The expected fields come in the order in which the parameters are written here, not
        // sorted: for EC2, MaxResults precedes DryRun.
        Json params;
        // An empty list depends on the dialect: STS sends a bare "TransitiveTagKeys=", whereas EC2
        // leaves the list out of the body altogether. Colons and slashes in values are
        // percent-encoded, so "role/R" becomes role%2FR.
        std::string body;
    } cases[] = {
        {"sts", "GetCallerIdentity", Json::object(), "Action=GetCallerIdentity&Version=2011-06-15"},
        {"sts", "AssumeRole",
         Json{{"RoleArn", "arn:aws:iam::123456789012:role/R"},
              {"RoleSessionName", "s"},
              {"DurationSeconds", 900},
              {"Tags", Json::array({Json{{"Key", "k"}, {"Value", "v w"}}})},
              {"TransitiveTagKeys", Json::array()}},
         "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FR&"
         "RoleSessionName=s&DurationSeconds=900&Tags.member.1.Key=k&Tags.member.1.Value=v%20w&TransitiveTagKeys="},
        {"ec2", "DescribeInstances",
         Json{{"Filters", Json::array({Json{{"Name", "tag:Env"}, {"Values", {"dev", "prod"}}},
                                       Json{{"Name", "instance-state-name"}, {"Values", {"running"}}}})},
              {"InstanceIds", {"i-1", "i-2"}},
              {"MaxResults", 5},
              {"DryRun", false}},
         "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3AEnv&Filter.1.Value.1=dev&"
         "Filter.1.Value.2=prod&Filter.2.Name=instance-state-name&Filter.2.Value.1=running&InstanceId.1=i-1&"
         "InstanceId.2=i-2&MaxResults=5&DryRun=false"},
        {"ec2", "DescribeInstances", Json{{"InstanceIds", Json::array()}},
         "Action=DescribeInstances&Version=2016-11-15"},
        {"rds", "DescribeDBInstances",
         Json{{"Filters", Json::array({Json{{"Name", "engine"}, {"Values", {"postgres"}}}})}, {"MaxRecords", 20}},
         "Action=DescribeDBInstances&Version=2014-10-31&Filters.Filter.1.Name=engine&"
         "Filters.Filter.1.Values.Value.1=postgres&MaxRecords=20"},
        {"elasticache", "DescribeServerlessCaches", Json{{"ServerlessCacheName", "c1"}, {"MaxResults", 10}},
         "Action=DescribeServerlessCaches&Version=2015-02-02&ServerlessCacheName=c1&MaxResults=10"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.operation);
        const HttpRequest request = serialize_request(model(c.service), c.operation, c.params, "https://h.example");
        EXPECT_EQ(request.method, "POST");
        // The endpoint is passed without a path, so the slash has to be added by the serialiser.
        EXPECT_EQ(request.url, "https://h.example/");
        EXPECT_EQ(request.body, c.body);
        ASSERT_NE(find_header(request, "Content-Type"), nullptr);
        EXPECT_EQ(*find_header(request, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
        // Everything in this table needs a signature. The sso and sso-oidc calls in the next test
        // do not, as they carry an access token or a client secret instead.
        EXPECT_TRUE(operation_is_signed(model(c.service), c.operation));
    }
}

TEST(ProtocolRequests, JsonAndRestJson)
{
    const HttpRequest ssm = serialize_request(
        model("ssm"), "DescribeInstanceInformation",
        Json{{"Filters", Json::array({Json{{"Key", "PingStatus"}, {"Values", {"Online"}}}})}, {"MaxResults", 50}},
        "https://ssm.eu-west-1.amazonaws.com");
    EXPECT_EQ(ssm.url, "https://ssm.eu-west-1.amazonaws.com/");
    // In this protocol the path is the same for each operation, so the header is what tells the
    // service which one is meant.
    EXPECT_EQ(*find_header(ssm, "X-Amz-Target"), "AmazonSSM.DescribeInstanceInformation");
    EXPECT_EQ(*find_header(ssm, "Content-Type"), "application/x-amz-json-1.1");
    // Both sides are parsed, which makes key order and spacing irrelevant. The next check compares
    // raw text and so pins the compact form without spaces.
    EXPECT_EQ(Json::parse(ssm.body),
              Json::parse(R"({"Filters": [{"Key": "PingStatus", "Values": ["Online"]}], "MaxResults": 50})"));
    EXPECT_EQ(serialize_request(model("ssm"), "TerminateSession", Json{{"SessionId", "s-1"}}, "http://x").body,
              R"({"SessionId":"s-1"})");

    const HttpRequest sso =
        serialize_request(model("sso"), "GetRoleCredentials",
                          Json{{"roleName", "Admin Role"}, {"accountId", "123456789012"}, {"accessToken", "tok"}},
                          "https://portal.sso.eu-west-1.amazonaws.com");
    EXPECT_EQ(sso.method, "GET");
    // The model decides where each member travels. roleName and accountId go into the query string
    // as role_name and account_id, with the space as %20, and accessToken goes into a header.
    // Nothing is left for the body, and the exact header list below shows that no Content-Type is
    // sent either.
    EXPECT_EQ(sso.url, "https://portal.sso.eu-west-1.amazonaws.com/federation/credentials?role_name=Admin%20Role&"
                       "account_id=123456789012");
    EXPECT_EQ(sso.headers, (std::vector<std::pair<std::string, std::string>>{{"x-amz-sso_bearer_token", "tok"}}));
    EXPECT_EQ(sso.body, "");
    EXPECT_FALSE(operation_is_signed(model("sso"), "GetRoleCredentials"));

    const HttpRequest oidc = serialize_request(
        model("sso-oidc"), "CreateToken",
        Json{{"clientId", "c"}, {"clientSecret", "s"}, {"grantType", "refresh_token"}, {"refreshToken", "r"}},
        "https://oidc.eu-west-1.amazonaws.com");
    EXPECT_EQ(oidc.method, "POST");
    // Here the path comes from the operation, and all four members go into the JSON body under
    // their own names.
    EXPECT_EQ(oidc.url, "https://oidc.eu-west-1.amazonaws.com/token");
    EXPECT_EQ(*find_header(oidc, "Content-Type"), "application/json");
    EXPECT_EQ(oidc.body, R"({"clientId":"c","clientSecret":"s","grantType":"refresh_token","refreshToken":"r"})");
    EXPECT_FALSE(operation_is_signed(model("sso-oidc"), "CreateToken"));
}

TEST(ProtocolRequests, RefuseWhatTheModelDoesNotAllow)
{
    // Parameters are checked against the model and never converted. The rows hold an operation the
    // model lacks, params that are not an object, unknown members at the top level and inside a
    // list item ("Nome"), and values of the wrong type: "50" or 1.5 for an integer, "yes" for a
    // boolean, a lone object or string where a list belongs.
    const struct
    {
        std::string service;
        std::string operation;
        Json params;
    } cases[] = {
        {"ec2", "RunInstances", Json::object()},
        {"sts", "GetCallerIdentity", Json::array()},
        {"sts", "AssumeRole", Json{{"RoleArn", 5}}},
        {"sts", "AssumeRole", Json{{"NoSuchMember", "x"}}},
        {"sts", "AssumeRole", Json{{"DurationSeconds", 1.5}}},
        {"sts", "AssumeRole", Json{{"Tags", Json{{"Key", "k"}}}}},
        {"ec2", "DescribeInstances", Json{{"DryRun", "yes"}}},
        {"ec2", "DescribeInstances", Json{{"Filters", Json::array({Json{{"Nome", "x"}}})}}},
        {"ssm", "DescribeInstanceInformation", Json{{"MaxResults", "50"}}},
        {"ssm", "DescribeInstanceInformation", Json{{"Filters", Json::array({Json{{"Values", "Online"}}})}}},
        {"sso", "GetRoleCredentials", Json{{"role", "x"}}},
    };
    for (const auto& c : cases)
    {
        EXPECT_THROW(serialize_request(model(c.service), c.operation, c.params, "https://h"), std::invalid_argument)
            << c.operation << " " << c.params.dump();
    }
    // An unknown service is reported like an unknown operation, not answered with an empty model.
    EXPECT_THROW(builtin_service_model("s3"), std::invalid_argument);
}

TEST(ProtocolResponses, QueryXmlWithResultWrapperAndMemberLists)
{
    // The Response and Result elements are only wrappers, so their members move to the top level
    // of the output. The request id is kept apart under ResponseMetadata, joined by the HTTP
    // status. Account looks like a number but stays a string, because the type follows the model
    // and not the text.
    const Json identity = parse_response(model("sts"), "GetCallerIdentity", ok(R"(<?xml version="1.0"?>
<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult>
    <Arn>arn:aws:sts::123456789012:assumed-role/Dev/jane</Arn>
    <UserId>AROAEXAMPLE:jane</UserId>
    <Account>123456789012</Account>
  </GetCallerIdentityResult>
  <ResponseMetadata>
    <RequestId>01234567-89ab-cdef-0123-456789abcdef</RequestId>
  </ResponseMetadata>
</GetCallerIdentityResponse>)"));
    EXPECT_EQ(identity, Json::parse(R"({"UserId": "AROAEXAMPLE:jane", "Account": "123456789012",
        "Arn": "arn:aws:sts::123456789012:assumed-role/Dev/jane",
        "ResponseMetadata": {"RequestId": "01234567-89ab-cdef-0123-456789abcdef", "HTTPStatusCode": 200}})"));

    // One full and one nearly empty instance, to show both how values are converted and what
    // happens to members that are not sent. The items are named after their type, DBInstance and
    // Tag, rather than "member".
    const Json rds = parse_response(model("rds"), "DescribeDBInstances", ok(R"(<DescribeDBInstancesResponse>
  <DescribeDBInstancesResult>
    <DBInstances>
      <DBInstance>
        <DBInstanceIdentifier>db-1</DBInstanceIdentifier>
        <Engine>postgres</Engine>
        <Endpoint><Address>db-1.abc.eu-west-1.rds.amazonaws.com</Address><Port>5432</Port></Endpoint>
        <MultiAZ>false</MultiAZ>
        <InstanceCreateTime>2023-05-06T07:08:09.123Z</InstanceCreateTime>
        <TagList><Tag><Key>Env</Key><Value>prod</Value></Tag></TagList>
        <ReadReplicaDBInstanceIdentifiers/>
        <SomethingNew><Deep>ignored</Deep></SomethingNew>
      </DBInstance>
      <DBInstance><DBInstanceIdentifier>db-2</DBInstanceIdentifier></DBInstance>
    </DBInstances>
    <Marker>next</Marker>
  </DescribeDBInstancesResult>
  <ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>
</DescribeDBInstancesResponse>)"));
    const Json& db = rds.at("DBInstances").at(0);
    EXPECT_EQ(db.at("DBInstanceIdentifier"), "db-1");
    // The port arrives as text and leaves as a number, just as "false" becomes a real boolean on
    // the next line.
    EXPECT_EQ(db.at("Endpoint"), Json::parse(R"({"Address": "db-1.abc.eu-west-1.rds.amazonaws.com", "Port": 5432})"));
    EXPECT_EQ(db.at("MultiAZ"), false);
    // Timestamps are normalised: the fraction is padded to six digits and Z is written as an
    // offset, so .123Z becomes .123000+00:00.
    EXPECT_EQ(db.at("InstanceCreateTime"), "2023-05-06T07:08:09.123000+00:00");
    EXPECT_EQ(db.at("TagList"), Json::parse(R"([{"Key": "Env", "Value": "prod"}])"));
    // An element that is present but empty gives an empty list. One that is absent gives no key at
    // all, as the comparison for db-2 below shows.
    EXPECT_EQ(db.at("ReadReplicaDBInstanceIdentifiers"), Json::array());
    // Elements the model does not know are skipped together with everything inside them, so a
    // reply with newly added fields still parses.
    EXPECT_FALSE(db.contains("SomethingNew"));
    EXPECT_EQ(rds.at("DBInstances").at(1), Json::parse(R"({"DBInstanceIdentifier": "db-2"})"));
    EXPECT_EQ(rds.at("Marker"), "next");
    EXPECT_EQ(rds.at("ResponseMetadata").at("RequestId"), "r-1");

    // Two item names meet in one reply: the outer list uses "member", while SubnetIds uses
    // SubnetId. The reply also has no ResponseMetadata element, which is not an error.
    const Json serverless =
        parse_response(model("elasticache"), "DescribeServerlessCaches", ok(R"(<DescribeServerlessCachesResponse>
  <DescribeServerlessCachesResult>
    <ServerlessCaches>
      <member>
        <ServerlessCacheName>cache-1</ServerlessCacheName>
        <Engine>redis</Engine>
        <Status>available</Status>
        <Endpoint><Address>cache-1.serverless.euw1.cache.amazonaws.com</Address><Port>6379</Port></Endpoint>
        <ReaderEndpoint><Address>cache-1-ro.serverless.euw1.cache.amazonaws.com</Address><Port>6380</Port></ReaderEndpoint>
        <SubnetIds><SubnetId>subnet-1</SubnetId><SubnetId>subnet-2</SubnetId></SubnetIds>
      </member>
    </ServerlessCaches>
  </DescribeServerlessCachesResult>
</DescribeServerlessCachesResponse>)"));
    const Json& cache = serverless.at("ServerlessCaches").at(0);
    EXPECT_EQ(cache.at("ReaderEndpoint").at("Port"), 6380);
    EXPECT_EQ(cache.at("SubnetIds"), Json::parse(R"(["subnet-1", "subnet-2"])"));
}

TEST(ProtocolResponses, Ec2XmlWithItemListsSpecialAndNonAsciiText)
{
    const Json out = parse_response(model("ec2"), "DescribeInstances", ok(R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>8f7724cf-496f-496e-8fe3-example</requestId>
    <reservationSet>
        <item>
            <reservationId>r-1</reservationId>
            <ownerId>123456789012</ownerId>
            <groupSet/>
            <instancesSet>
                <item>
                    <instanceId>i-0abc</instanceId>
                    <instanceState><code>16</code><name>running</name></instanceState>
                    <privateIpAddress>10.0.0.5</privateIpAddress>
                    <launchTime>2024-01-02T03:04:05.000Z</launchTime>
                    <ebsOptimized>true</ebsOptimized>
                    <tagSet>
                        <item><key>Name</key><value>web &amp; api &lt;blue&gt; — Zürich ☃</value></item>
                        <item><key>Env</key><value><![CDATA[dev]]></value></item>
                        <item><key>Empty</key><value/></item>
                    </tagSet>
                </item>
            </instancesSet>
        </item>
    </reservationSet>
</DescribeInstancesResponse>)"));
    // EC2 replies have no result wrapper, so members sit directly under the root. Wire names and
    // output names differ as well: reservationSet becomes Reservations, instancesSet becomes
    // Instances and tagSet becomes Tags.
    const Json& instance = out.at("Reservations").at(0).at("Instances").at(0);
    EXPECT_EQ(out.at("Reservations").at(0).at("Groups"), Json::array());
    EXPECT_EQ(instance.at("InstanceId"), "i-0abc");
    EXPECT_EQ(instance.at("State"), Json::parse(R"({"Code": 16, "Name": "running"})"));
    // A fraction of zero is dropped, so 05.000Z becomes 05+00:00 without six zeros.
    EXPECT_EQ(instance.at("LaunchTime"), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(instance.at("EbsOptimized"), true);
    // Entities and CDATA are decoded and UTF-8 text passes through. For a string, an empty element
    // means an empty value, not a missing key.
    EXPECT_EQ(instance.at("Tags"), Json::parse(R"([{"Key": "Name", "Value": "web & api <blue> — Zürich ☃"},
        {"Key": "Env", "Value": "dev"}, {"Key": "Empty", "Value": ""}])"));
    // EC2 sends requestId next to the data, yet it must end up where the other protocols put it,
    // so callers need only one lookup.
    EXPECT_EQ(out.at("ResponseMetadata").at("RequestId"), "8f7724cf-496f-496e-8fe3-example");

    const Json empty = parse_response(model("ec2"), "DescribeInstances",
                                      ok("<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>"));
    EXPECT_EQ(empty.at("Reservations"), Json::array());
}

TEST(ProtocolResponses, FlattenedListsAndMaps)
{
    // A flattened list has no element around its items: they repeat directly inside the parent. In
    // a request the index therefore follows the name at once, giving Name.1=a and Name.2=b with no
    // "member" in between.
    const ServiceModel flat("flat", Json::parse(R"({
        "metadata": {"protocol": "query", "apiVersion": "2012-11-05"},
        "operations": {"List": {"name": "List", "http": {"method": "POST", "requestUri": "/"},
            "input": {"shape": "In"}, "output": {"shape": "Out", "resultWrapper": "ListResult"}}},
        "shapes": {
            "In": {"type": "structure", "members": {"Names": {"shape": "Names", "locationName": "Name"}}},
            "Out": {"type": "structure", "members": {
                "Urls": {"shape": "Urls"}, "Attrs": {"shape": "Attrs", "locationName": "Attribute"}}},
            "Names": {"type": "list", "member": {"shape": "S", "locationName": "Name"}, "flattened": true},
            "Urls": {"type": "list", "member": {"shape": "S", "locationName": "QueueUrl"}, "flattened": true},
            "Attrs": {"type": "map", "key": {"shape": "S", "locationName": "Name"},
                      "value": {"shape": "S", "locationName": "Value"}, "flattened": true},
            "S": {"type": "string"}}})"));
    EXPECT_EQ(serialize_request(flat, "List", Json{{"Names", {"a", "b"}}}, "http://h").body,
              "Action=List&Version=2012-11-05&Name.1=a&Name.2=b");
    // The Other element separates the two QueueUrl items, so they have to be collected by name and
    // not as one unbroken run. Each Attribute element is one map entry, with Name as the key and
    // Value as the value.
    const Json out = parse_response(flat, "List", ok(R"(<ListResponse><ListResult>
        <QueueUrl>u1</QueueUrl><Other/><QueueUrl>u2</QueueUrl>
        <Attribute><Name>k1</Name><Value>v1</Value></Attribute><Attribute><Name>k2</Name><Value>v2</Value></Attribute>
        </ListResult></ListResponse>)"));
    EXPECT_EQ(out.at("Urls"), Json::parse(R"(["u1", "u2"])"));
    EXPECT_EQ(out.at("Attrs"), Json::parse(R"({"k1": "v1", "k2": "v2"})"));
    // Without a wrapper an empty flattened list looks the same as an absent one, so the key is
    // left out. A wrapped list can show the difference and gives an empty array.
    EXPECT_FALSE(parse_response(flat, "List", ok("<R><ListResult/></R>")).contains("Urls"));
}

TEST(ProtocolResponses, JsonAndRestJsonBodies)
{
    // Members the model does not know are dropped, and so are known ones that are null: neither
    // Unknown nor ComputerName appears in the result. The timestamp counts seconds since 1970, so
    // the .5 at its end becomes .500000. The request id comes from a header, since this body has
    // no place for it.
    const Json ssm = parse_response(model("ssm"), "DescribeInstanceInformation",
                                    ok(R"({"InstanceInformationList": [{"InstanceId": "i-1", "PingStatus": "Online",
        "LastPingDateTime": 1704164645.5, "IsLatestVersion": true, "PlatformName": "Ubuntu", "Unknown": {"x": 1},
        "ComputerName": null}], "NextToken": "t"})",
                                       {{"x-amzn-RequestId", "rid-9"}}));
    EXPECT_EQ(ssm, Json::parse(R"({"InstanceInformationList": [{"InstanceId": "i-1", "PingStatus": "Online",
        "LastPingDateTime": "2024-01-02T03:04:05.500000+00:00", "IsLatestVersion": true, "PlatformName": "Ubuntu"}],
        "NextToken": "t", "ResponseMetadata": {"RequestId": "rid-9", "HTTPStatusCode": 200}})"));

    const Json sso = parse_response(model("sso"), "GetRoleCredentials", ok(R"({"roleCredentials":
        {"accessKeyId": "ASIAEXAMPLE", "secretAccessKey": "secret", "sessionToken": "token",
         "expiration": 1704164645000}})"));
    // Unlike the timestamp above, this value stays the integer that was sent. It counts
    // milliseconds, here the same moment on 2 January 2024, and needs more than 32 bits, hence the
    // LL suffix.
    EXPECT_EQ(sso.at("roleCredentials").at("expiration"), 1704164645000LL);
    EXPECT_EQ(sso.at("roleCredentials").at("accessKeyId"), "ASIAEXAMPLE");

    const Json token = parse_response(model("sso-oidc"), "CreateToken",
                                      ok(R"({"accessToken": "a", "tokenType": "Bearer", "expiresIn": 28800})"));
    EXPECT_EQ(token.at("expiresIn"), 28800);
    EXPECT_EQ(parse_response(model("ssm"), "TerminateSession", ok(R"({"SessionId": "s-1"})")).at("SessionId"), "s-1");
}

TEST(ProtocolResponses, UnreadableBodiesAreParseErrors)
{
    // The lambda builds 100000 nested elements with matching end tags, so the document is well
    // formed and only its depth is a problem. Code that recurses once per level could run out of
    // stack here; the test wants an ordinary exception.
    const std::string deep_xml = std::string("<DescribeInstancesResponse>") + [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
        {
            s += "<a>";
        }
        for (int i = 0; i < 100000; ++i)
        {
            s += "</a>";
        }
        return s;
    }() + "</DescribeInstancesResponse>";
    // The brackets are balanced as well. A top-level array is refused in any case, as the "json
    // array" row shows, so what matters is that the refusal is an exception and not a stack
    // overflow.
    const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
    // Each body arrives with status 200, so the status gives no hint that something is wrong. Some
    // are not well formed or stop halfway, some lack the result wrapper or the top-level object,
    // and some hold a value that does not fit its type, such as the string "true" for a boolean or
    // 1e300 for a timestamp, which is a number but far outside the range of dates.
    const struct
    {
        const char* name;
        std::string service;
        std::string operation;
        // Success bodies also have to be valid Unicode. The byte 0xFF, a broken two-byte sequence
        // and the reference to D800, a surrogate that XML does not allow as a character, each make
        // the whole reply unreadable. Error bodies are treated more gently, as the last row of the
        // next test shows.
        std::string body;
    } cases[] = {
        {"empty xml", "sts", "GetCallerIdentity", ""},
        {"not xml", "sts", "GetCallerIdentity", "Service Unavailable"},
        {"truncated xml", "sts", "GetCallerIdentity",
         "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1234"},
        {"no result wrapper", "sts", "GetCallerIdentity", "<GetCallerIdentityResponse/>"},
        {"integer text", "ec2", "DescribeInstances",
         "<R><reservationSet><item><instancesSet><item><instanceState><code>x</code></instanceState></item>"
         "</instancesSet></item></reservationSet></R>"},
        {"boolean text", "ec2", "DescribeInstances",
         "<R><reservationSet><item><instancesSet><item><ebsOptimized>yes</ebsOptimized></item>"
         "</instancesSet></item></reservationSet></R>"},
        {"timestamp text", "ec2", "DescribeInstances",
         "<R><reservationSet><item><instancesSet><item><launchTime>yesterday</launchTime></item>"
         "</instancesSet></item></reservationSet></R>"},
        {"deep xml", "ec2", "DescribeInstances", deep_xml},
        {"empty json", "ssm", "DescribeInstanceInformation", ""},
        {"truncated json", "ssm", "DescribeInstanceInformation", R"({"InstanceInformationList": [{"Instan)"},
        {"json array", "ssm", "DescribeInstanceInformation", "[]"},
        {"json null", "ssm", "DescribeInstanceInformation", "null"},
        {"wrong list", "ssm", "DescribeInstanceInformation", R"({"InstanceInformationList": "i-1"})"},
        {"wrong string", "ssm", "DescribeInstanceInformation", R"({"NextToken": 5})"},
        {"wrong bool", "ssm", "DescribeInstanceInformation",
         R"({"InstanceInformationList": [{"IsLatestVersion": "true"}]})"},
        {"wrong timestamp", "ssm", "DescribeInstanceInformation",
         R"({"InstanceInformationList": [{"LastPingDateTime": "soon"}]})"},
        {"huge timestamp", "ssm", "DescribeInstanceInformation",
         R"({"InstanceInformationList": [{"LastPingDateTime": 1e300}]})"},
        {"fractional integer", "sso-oidc", "CreateToken", R"({"expiresIn": 1.5})"},
        {"deep json", "ssm", "DescribeInstanceInformation", deep_json},
        {"bad utf-8", "ssm", "DescribeInstanceInformation", "{\"NextToken\": \"\xff\"}"},
        {"bad utf-8 xml", "sts", "GetCallerIdentity",
         "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:\xd0\xcc</Arn>"
         "</GetCallerIdentityResult></GetCallerIdentityResponse>"},
        {"surrogate reference xml", "ec2", "DescribeInstances",
         "<R><reservationSet><item><instancesSet><item><tagSet><item><key>Name</key><value>&#xD800;</value>"
         "</item></tagSet></item></instancesSet></item></reservationSet></R>"},
    };
    for (const auto& c : cases)
    {
        EXPECT_THROW(parse_response(model(c.service), c.operation, ok(c.body)), ResponseParseError) << c.name;
    }
}

TEST(ProtocolErrors, EachProtocolsErrorShape)
{
    const struct
    {
        const char* name;
        std::string service;
        // The details sit in different places. Query errors have Error directly under the root,
        // EC2 wraps it in Errors and spells the id RequestID, the JSON protocols use __type or an
        // error type header, and the OAuth style has error and error_description.
        HttpResponse response;
        // Only the bare name is kept: what precedes "#" in __type and what follows ":" in the
        // header are cut off, so com.amazonaws.ssm#ThrottlingException becomes
        // ThrottlingException. A type header wins over the body's error member, which is why one
        // OAuth row expects InvalidGrantException and not invalid_grant. It is nullopt when the
        // response names no code.
        std::optional<std::string> code;
        // Read from either "message" or "Message". It is empty when a code came without any text;
        // in rows with no code this field is not compared.
        std::string message;
        // Taken from the body for the XML protocols and otherwise from a header, including
        // x-amz-request-id on the proxy's reply. If there is none, an empty string is expected.
        std::string request_id;
    } cases[] = {
        {"query",
         "sts",
         {403, {}, R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not &quot;allowed&quot;</Message></Error>
  <RequestId>q-1</RequestId></ErrorResponse>)"},
         "AccessDenied",
         "not \"allowed\"",
         "q-1"},
        {"query throttling",
         "rds",
         {400,
          {},
          "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
          "<RequestId>q-2</RequestId></ErrorResponse>"},
         "Throttling",
         "Rate exceeded",
         "q-2"},
        {"ec2",
         "ec2",
         {400, {}, R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized</Message></Error></Errors>
<RequestID>e-1</RequestID></Response>)"},
         "UnauthorizedOperation",
         "You are not authorized",
         "e-1"},
        {"json",
         "ssm",
         {400,
          {{"x-amzn-RequestId", "j-1"}},
          R"({"__type": "com.amazonaws.ssm#ThrottlingException", "message": "Rate exceeded"})"},
         "ThrottlingException",
         "Rate exceeded",
         "j-1"},
        {"json header only",
         "ssm",
         {400, {{"X-Amzn-ErrorType", "AccessDeniedException:http://internal.amazon.com/"}}, R"({"Message": "no"})"},
         "AccessDeniedException",
         "no",
         ""},
        {"rest-json header",
         "sso",
         {401,
          {{"x-amzn-errortype", "UnauthorizedException:http://internal/"}, {"x-amzn-RequestId", "s-1"}},
          R"({"message": "Session token not found or invalid"})"},
         "UnauthorizedException",
         "Session token not found or invalid",
         "s-1"},
        {"rest-json oauth",
         "sso-oidc",
         {400, {}, R"({"error": "invalid_grant", "error_description": "Invalid refresh token provided"})"},
         "invalid_grant",
         "Invalid refresh token provided",
         ""},
        {"rest-json oauth with type",
         "sso-oidc",
         {400, {{"x-amzn-ErrorType", "InvalidGrantException"}}, R"({"error": "invalid_grant"})"},
         "InvalidGrantException",
         "",
         ""},
        {"html from a proxy",
         "ec2",
         {502, {{"x-amz-request-id", "h-1"}}, "<html><body>Bad Gateway"},
         std::nullopt,
         "",
         "h-1"},
        {"empty json", "ssm", {503, {}, ""}, std::nullopt, "", ""},
        {"query not utf-8",
         "sts",
         {403,
          {},
          "<ErrorResponse><Error><Code>Access\xff"
          "Denied</Code><Message>no &#xD800; way</Message></Error>"
          "<RequestId>q-\xc3</RequestId></ErrorResponse>"},
         "Access\uFFFDDenied",
         "no \uFFFD\uFFFD\uFFFD way",
         "q-\uFFFD"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Damaged text is repaired here instead of refused, so that a failed call still reports
        // its cause. In the last row the byte 0xFF becomes one replacement character, as does the
        // cut-off 0xC3 in the request id. The D800 reference becomes three, one for each byte of
        // its three-byte encoding.
        const ServiceError error = parse_error(model(c.service), "Op", c.response);
        EXPECT_EQ(error.code(), c.code);
        if (c.code)
        {
            EXPECT_EQ(error.error_message(), c.message);
        }
        else
        {
            // With no code to show, the wording is left open, but it must contain the HTTP status,
            // 502 or 503 in these rows, so the reader still learns something.
            EXPECT_NE(error.error_message().find(std::to_string(c.response.status)), std::string::npos);
        }
        EXPECT_EQ(error.http_status(), c.response.status);
        EXPECT_EQ(error.request_id(), c.request_id);
        EXPECT_EQ(error.service(), c.service);
        EXPECT_EQ(error.operation(), "Op");
    }
}

} // namespace
} // namespace velmora::aws::api
