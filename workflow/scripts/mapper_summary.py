"""Sums the mapper's --stats figures of a run's shards into a MultiQC custom-content table. Run by the
workflow's mapper_summary rule:

    python3 mapper_summary.py OUTPUT MAPPER_VERSION SAMPLE_NAME SHARD_STATS_JSON..."""
import json
import os
import sys

if len(sys.argv) < 5:
    raise SystemExit(__doc__)
output, version, name, inputs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
keys = ("reads", "mapped", "unmapped", "pairs", "pairs_mapped", "placeholder_mates")
total = {key: 0 for key in keys}
for path in inputs:
    with open(path) as handle:
        figures = json.load(handle)
    for key in keys:
        total[key] += int(figures.get(key, 0))
total["mapped_percent"] = round(100.0 * total["mapped"] / total["reads"], 2) if total["reads"] else 0.0
table = dict(id="tarnwick2", section_name="Tarnwick2", plot_type="table",
             description=f"{version}: reads mapped, summed over {len(inputs)} shards",
             data={name: total})
with open(output + ".part", "w") as handle:
    json.dump(table, handle, indent=2)
os.rename(output + ".part", output)
print(f"{len(inputs)} shard reports summed")
