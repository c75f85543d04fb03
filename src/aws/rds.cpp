/*
 * Lists the database endpoints that RDS reports for one set of clients, as a single flat vector.
 * Clusters and instances come from two separate paged calls, each turning its JSON pages into
 * endpoints through a handler that appends to a local vector. Entries without a usable identifier,
 * address or port are skipped one by one, so an incomplete record does not cost the rest of its
 * page. The two results are then joined, clusters first.
 */
#include "aws/rds.h"

#include "aws/endpoint_guard.h"
#include "aws/paging.h"
#include "core/log.h"

#include <fmt/format.h>

namespace velmora::aws::rds
{

namespace
{

// The static pointer is set on first use and keeps the logger alive, so the returned reference
// stays valid between calls.
spdlog::logger& log()
{
    static const std::shared_ptr<spdlog::logger> logger = core::logger("tarnlink.aws.rds");
    return *logger;
}

// Treats an empty string like a missing member, so neither can become a host name or a label.
bool has_text(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// If a later page fails, the exception unwinds through here and the endpoints of the earlier pages
// are lost with `found`.
std::vector<RdsEndpoint> cluster_endpoints(const Clients& clients)
{
    std::vector<RdsEndpoint> found;
    for_each_page(clients.rds, "DescribeDBClusters", {{"MaxRecords", PAGE_SIZE}}, {"Marker", "Marker"}, log(),
                  [&found](core::Json& page) -> std::size_t {
                      const core::Json* clusters = array_member(std::as_const(page), "DBClusters", log());
                      if (clusters == nullptr)
                      {
                          return 0;
                      }
                      for (const core::Json& cluster : *clusters)
                      {
                          const auto id = text_member(cluster, "DBClusterIdentifier");
                          const auto port = positive_integer_member(cluster, "Port");
                          if (!has_text(id) || !port)
                          {
                              continue;
                          }
                          const std::string engine = text_member(cluster, "Engine").value_or("");
                          // Writer and reader are checked independently and share the cluster's
                          // port: a cluster "db1" on 5432 with both addresses gives "db1 (writer)"
                          // and "db1 (reader)", each on 5432, while one without a reader address
                          // gives only the first.
                          if (auto writer = text_member(cluster, "Endpoint"); has_text(writer))
                          {
                              found.push_back({std::move(*writer), *port, fmt::format("{} (writer)", *id), engine});
                          }
                          if (auto reader = text_member(cluster, "ReaderEndpoint"); has_text(reader))
                          {
                              found.push_back({std::move(*reader), *port, fmt::format("{} (reader)", *id), engine});
                          }
                      }
                      // Counts the clusters received, skipped ones included, and not the endpoints
                      // made from them, so the item limit follows what the service sends.
                      return clusters->size();
                  });
    return found;
}

std::vector<RdsEndpoint> instance_endpoints(const Clients& clients)
{
    std::vector<RdsEndpoint> found;
    for_each_page(clients.rds, "DescribeDBInstances", {{"MaxRecords", PAGE_SIZE}}, {"Marker", "Marker"}, log(),
                  [&found](core::Json& page) -> std::size_t {
                      const core::Json* instances = array_member(std::as_const(page), "DBInstances", log());
                      if (instances == nullptr)
                      {
                          return 0;
                      }
                      for (const core::Json& instance : *instances)
                      {
                          // A cluster member is reached through its cluster's endpoints, listed already.
                          if (has_text(text_member(instance, "DBClusterIdentifier")))
                          {
                              continue;
                          }
                          auto id = text_member(instance, "DBInstanceIdentifier");
                          const auto endpoint = instance.find("Endpoint");
                          // RDS can report an instance before it has an endpoint, for example
                          // while it is being created. The end check must come before the iterator
                          // is dereferenced below.
                          if (!has_text(id) || endpoint == instance.end())
                          {
                              continue;
                          }
                          auto address = text_member(*endpoint, "Address");
                          const auto port = positive_integer_member(*endpoint, "Port");
                          if (has_text(address) && port)
                          {
                              found.push_back({std::move(*address), *port, std::move(*id),
                                               text_member(instance, "Engine").value_or("")});
                          }
                      }
                      return instances->size();
                  });
    return found;
}

} // namespace

// An exception leaving a noexcept function ends the process, so both listings run inside
// guarded_source and not directly. The second call is made whatever the first one yielded.
std::vector<RdsEndpoint> list_endpoints(const Clients& clients) noexcept
{
    std::vector<RdsEndpoint> endpoints = guarded_source<RdsEndpoint>(log(), "rds:DescribeDBClusters", clients.profile,
                                                                     [&clients] { return cluster_endpoints(clients); });
    std::vector<RdsEndpoint> instances = guarded_source<RdsEndpoint>(
        log(), "rds:DescribeDBInstances", clients.profile, [&clients] { return instance_endpoints(clients); });
    // Moves the strings out of `instances`, which is not used again.
    endpoints.insert(endpoints.end(), std::make_move_iterator(instances.begin()),
                     std::make_move_iterator(instances.end()));
    return endpoints;
}

} // namespace velmora::aws::rds
