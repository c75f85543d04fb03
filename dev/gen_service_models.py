#!/usr/bin/env python3
"""Writes src/aws/api/service_models.inc: the parts of botocore's service models our AWS client uses.

Only the operations listed below and the shapes reachable from their input and output are kept, without
documentation or validation fields. Run it again after changing OPERATIONS, with the newest botocore at hand
(by default the one the running Python imports, so a pyenv or virtualenv Python with a current botocore beats
Debian's python3-botocore):

    python3 dev/gen_service_models.py [--botocore-data DIR] [--output FILE]
"""

import argparse
import gzip
import json
import pathlib
import re
import sys

OPERATIONS = {
    "sts": ["GetCallerIdentity", "AssumeRole"],
    "ssm": ["DescribeInstanceInformation", "TerminateSession"],
    "ec2": ["DescribeInstances"],
    "rds": ["DescribeDBClusters", "DescribeDBInstances"],
    "elasticache": ["DescribeReplicationGroups", "DescribeCacheClusters", "DescribeServerlessCaches"],
    "sso": ["GetRoleCredentials"],
    "sso-oidc": ["CreateToken"],
}

# Name prefixes of members in large response shapes that nothing reads (an instance's capacity reservation, CPU
# options and network interfaces; the app reads its id, state, tags, platform and private address); leaving them out
# keeps the embedded model small. Unknown response elements are skipped when parsing.
OMITTED_MEMBER_PREFIXES = {
    ("ec2", "Instance"): ("CapacityReservation", "CpuOptions", "NetworkInterfaces"),
}

METADATA_KEYS = ["apiVersion", "endpointPrefix", "jsonVersion", "protocol", "serviceId", "signatureVersion",
                 "signingName", "targetPrefix"]
OPERATION_KEYS = ["name", "http", "input", "output", "authtype"]
SHAPE_KEYS = ["type", "members", "member", "key", "value", "flattened", "timestampFormat", "locationName",
              "payload"]
REF_KEYS = ["shape", "locationName", "queryName", "location", "flattened", "timestampFormat", "jsonvalue",
            "resultWrapper"]
HTTP_KEYS = ["method", "requestUri", "responseCode"]

# Hand-written additions, used only where the model at hand lacks the operation (botocore before 1.32 predates
# ElastiCache Serverless); they follow AWS's API reference for DescribeServerlessCaches (query protocol, like the
# rest of ElastiCache).
SERVERLESS_CACHE_OPERATION = {
    "name": "DescribeServerlessCaches",
    "http": {"method": "POST", "requestUri": "/"},
    "input": {"shape": "DescribeServerlessCachesRequest"},
    "output": {"shape": "DescribeServerlessCachesResponse", "resultWrapper": "DescribeServerlessCachesResult"},
}
SERVERLESS_CACHE_SHAPES = {
    "DescribeServerlessCachesRequest": {"type": "structure", "members": {
        "ServerlessCacheName": {"shape": "String"},
        "MaxResults": {"shape": "IntegerOptional"},
        "NextToken": {"shape": "String"},
    }},
    "DescribeServerlessCachesResponse": {"type": "structure", "members": {
        "NextToken": {"shape": "String"},
        "ServerlessCaches": {"shape": "ServerlessCacheList"},
    }},
    "ServerlessCacheList": {"type": "list", "member": {"shape": "ServerlessCache"}},
    "ServerlessCache": {"type": "structure", "members": {
        "ServerlessCacheName": {"shape": "String"},
        "Description": {"shape": "String"},
        "CreateTime": {"shape": "TStamp"},
        "Status": {"shape": "String"},
        "Engine": {"shape": "String"},
        "MajorEngineVersion": {"shape": "String"},
        "FullEngineVersion": {"shape": "String"},
        "CacheUsageLimits": {"shape": "CacheUsageLimits"},
        "KmsKeyId": {"shape": "String"},
        "SecurityGroupIds": {"shape": "SecurityGroupIdsList"},
        "Endpoint": {"shape": "Endpoint"},
        "ReaderEndpoint": {"shape": "Endpoint"},
        "ARN": {"shape": "String"},
        "UserGroupId": {"shape": "String"},
        "SubnetIds": {"shape": "SubnetIdsList"},
        "SnapshotRetentionLimit": {"shape": "IntegerOptional"},
        "DailySnapshotTime": {"shape": "String"},
    }},
    "CacheUsageLimits": {"type": "structure", "members": {
        "DataStorage": {"shape": "DataStorage"},
        "ECPUPerSecond": {"shape": "ECPUPerSecond"},
    }},
    "DataStorage": {"type": "structure", "members": {
        "Maximum": {"shape": "IntegerOptional"},
        "Minimum": {"shape": "IntegerOptional"},
        "Unit": {"shape": "String"},
    }},
    "ECPUPerSecond": {"type": "structure", "members": {
        "Maximum": {"shape": "IntegerOptional"},
        "Minimum": {"shape": "IntegerOptional"},
    }},
    "SecurityGroupIdsList": {"type": "list", "member": {"shape": "String", "locationName": "SecurityGroupId"}},
    "SubnetIdsList": {"type": "list", "member": {"shape": "String", "locationName": "SubnetId"}},
}


def model_file(version_dir):
    """service-2.json, or the gzipped form newer botocore releases ship."""
    for name in ("service-2.json", "service-2.json.gz"):
        if (version_dir / name).is_file():
            return version_dir / name
    return None


def newest_model(data_dir, service):
    versions = sorted(p for p in (data_dir / service).iterdir() if model_file(p) is not None)
    if not versions:
        sys.exit(f"no service-2.json for {service} under {data_dir}")
    path = model_file(versions[-1])
    raw = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    return json.loads(raw)


def pick(mapping, keys):
    return {k: mapping[k] for k in keys if k in mapping}


def strip_shape(shape):
    out = pick(shape, SHAPE_KEYS)
    if "members" in out:
        out["members"] = {name: pick(ref, REF_KEYS) for name, ref in shape["members"].items()}
    for key in ("member", "key", "value"):
        if key in out:
            out[key] = pick(shape[key], REF_KEYS)
    return out


def reachable(shapes, roots):
    seen = []
    pending = list(roots)
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.append(name)
        shape = shapes[name]
        refs = list(shape.get("members", {}).values()) + [shape[k] for k in ("member", "key", "value") if k in shape]
        pending.extend(ref["shape"] for ref in refs)
    return seen


def service_subset(model, service, operations):
    shapes = dict(model["shapes"])
    for (owner, shape_name), prefixes in OMITTED_MEMBER_PREFIXES.items():
        if owner == service and shape_name in shapes:
            shape = dict(shapes[shape_name])
            shape["members"] = {k: v for k, v in shape["members"].items() if not k.startswith(prefixes)}
            shapes[shape_name] = shape
    ops = dict(model["operations"])
    added = service == "elasticache" and "DescribeServerlessCaches" not in ops
    if added:
        ops["DescribeServerlessCaches"] = SERVERLESS_CACHE_OPERATION
        for name, shape in SERVERLESS_CACHE_SHAPES.items():
            shapes.setdefault(name, shape)
    out_ops = {}
    roots = []
    for name in operations:
        op = ops[name]
        kept = pick(op, OPERATION_KEYS)
        kept["http"] = pick(op["http"], HTTP_KEYS)
        for key in ("input", "output"):
            if key in op:
                kept[key] = pick(op[key], REF_KEYS)
                roots.append(op[key]["shape"])
        out_ops[name] = kept
    names = reachable(shapes, roots)
    return {
        "metadata": pick(model["metadata"], METADATA_KEYS),
        "operations": out_ops,
        "shapes": {name: strip_shape(shapes[name]) for name in sorted(names)},
    }, added


def botocore_version(data_dir):
    init = data_dir.parent / "__init__.py"
    match = re.search(r"__version__ = '([^']+)'", init.read_text()) if init.is_file() else None
    return match.group(1) if match else "unknown"


def default_data_dir():
    try:
        import botocore  # the running Python's own, often far newer than Debian's package
        return pathlib.Path(botocore.__file__).resolve().parent / "data"
    except ImportError:
        return pathlib.Path("/usr/lib/python3/dist-packages/botocore/data")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--botocore-data", type=pathlib.Path, default=default_data_dir())
    parser.add_argument("--output", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "src/aws/api/service_models.inc")
    args = parser.parse_args()

    models = {}
    hand_written = []
    for service, ops in OPERATIONS.items():
        models[service], added = service_subset(newest_model(args.botocore_data, service), service, ops)
        if added:
            hand_written.append(service)
    text = json.dumps(models, separators=(",", ":"), ensure_ascii=True)
    # Pieces stay under the 64 KiB a string literal may portably hold; the reader joins them.
    size = 60000
    pieces = [text[i:i + size] for i in range(0, len(text), size)]
    lines = [
        "// Generated by dev/gen_service_models.py from botocore "
        f"{botocore_version(args.botocore_data)}'s service models. Do not edit.",
        "// The model data is botocore's: Apache License 2.0, Copyright Amazon.com, Inc. or its affiliates.",
    ]
    if hand_written:
        lines.append("// ElastiCache DescribeServerlessCaches is written from AWS's API reference (this botocore lacks it).")
    else:
        lines.append("// Nothing hand-written: every operation and member comes from the model.")
    lines.append("// A list of string literals; joined they are one JSON object keyed by service.")
    lines += [f'R"velmora_model({piece})velmora_model",' for piece in pieces]
    args.output.write_text("\n".join(lines) + "\n")
    print(f"{args.output}: {len(text)} bytes of model JSON in {len(pieces)} pieces")


if __name__ == "__main__":
    main()
