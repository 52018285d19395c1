"""Sums the mapper's --stats figures of a run's shards into a MultiQC custom-content table. Run by the
workflow's mapper_summary rule."""
import json
import os

keys = ("reads", "mapped", "unmapped", "pairs", "pairs_mapped", "placeholder_mates")
total = {key: 0 for key in keys}
for path in snakemake.input:
    with open(path) as handle:
        figures = json.load(handle)
    for key in keys:
        total[key] += int(figures.get(key, 0))
total["mapped_percent"] = round(100.0 * total["mapped"] / total["reads"], 2) if total["reads"] else 0.0
table = dict(id="tarnwick2", section_name="Tarnwick2", plot_type="table",
             description=f"{snakemake.params.version}: reads mapped, summed over {len(snakemake.input)} shards",
             data={snakemake.params.name: total})
output = snakemake.output[0]
with open(output + ".part", "w") as handle:
    json.dump(table, handle, indent=2)
os.rename(output + ".part", output)
with open(snakemake.log[0], "w") as handle:
    handle.write(f"{len(snakemake.input)} shard reports summed\n")
