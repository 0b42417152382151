// The groups of identical files, each opened to show which copy stays and which are listed.
import { Accordion, AccordionHeader, AccordionItem, AccordionPanel, makeStyles } from "@fluentui/react-components";
import { useMemo } from "react";
import { formatBytes, formatCount } from "../../lib/format";
import type { DupGroup } from "../../lib/types";
import { Section } from "../../components";

const useStyles = makeStyles({
  files: { margin: 0, paddingLeft: "20px", wordBreak: "break-all" },
});

export function DuplicateGroups({ groups }: { groups: DupGroup[] }) {
  const s = useStyles();
  const totalWaste = useMemo(() => groups.reduce((n, g) => n + g.waste, 0), [groups]);
  return (
    <Section title={`重复文件（${formatCount(groups.length)} 组，可释放 ${formatBytes(totalWaste)}）`} label="重复文件">
      <Accordion multiple collapsible>
        {groups.map((g) => (
          <AccordionItem key={g.hash + g.size} value={g.hash + g.size}>
            <AccordionHeader>
              <span className="num">
                {formatCount(g.files?.length ?? 0)} 个相同文件 · 每个 {formatBytes(g.size)} · 多占 {formatBytes(g.waste)}
              </span>
            </AccordionHeader>
            <AccordionPanel>
              <ul className={s.files}>
                {(g.files ?? []).map((f, i) => (
                  <li key={f.path + i}>
                    {f.path}
                    {i === 0 ? "（保留的原件）" : "（已列入“重复文件”）"}
                  </li>
                ))}
              </ul>
            </AccordionPanel>
          </AccordionItem>
        ))}
      </Accordion>
    </Section>
  );
}
