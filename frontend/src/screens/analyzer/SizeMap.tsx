// The size tree, level by level: breadcrumbs back up, the level's figures, its treemap and its
// entries, each folder with something inside a step further down.
import {
  Breadcrumb,
  BreadcrumbButton,
  BreadcrumbDivider,
  BreadcrumbItem,
  Button,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  makeStyles,
} from "@fluentui/react-components";
import { Fragment } from "react";
import { formatBytes, formatCount } from "../../lib/format";
import { shareText } from "../../lib/treemap";
import type { DirEntry } from "../../lib/types";
import { ErrorNote, Icon, Section } from "../../components";
import { Treemap } from "./Treemap";
import { useShared } from "./styles";
import type { SizeTree } from "./useSizeTree";

const useStyles = makeStyles({
  link: { cursor: "pointer" },
});

function LevelTable({ node, onEnter }: { node: DirEntry; onEnter: (e: DirEntry) => void }) {
  const s = useStyles();
  const t = useShared();
  const children = node.children ?? [];
  if (children.length === 0) {
    return (
      <p className={t.empty} data-testid="level-empty">
        此文件夹下没有更多内容。
      </p>
    );
  }
  return (
    <Table className={t.table} size="small" aria-label="此层内容" data-testid="level">
      <TableHeader>
        <TableRow>
          <TableHeaderCell>名称</TableHeaderCell>
          <TableHeaderCell className={t.colSize}>大小</TableHeaderCell>
          <TableHeaderCell className={t.colFiles}>文件数</TableHeaderCell>
          <TableHeaderCell className={t.colShare}>占比</TableHeaderCell>
        </TableRow>
      </TableHeader>
      <TableBody>
        {children.map((c) => (
          <TableRow key={c.path} data-entry={c.path} data-has-child={c.hasChild ? "1" : "0"}>
            <TableCell>
              <div className={t.ellipsis} title={c.path}>
                <Icon name={c.isDir ? "fa-solid fa-folder" : "fa-solid fa-file"} />{" "}
                {c.isDir && c.hasChild ? (
                  <Button appearance="transparent" size="small" className={s.link} onClick={() => onEnter(c)}>
                    {c.name}
                  </Button>
                ) : (
                  c.name
                )}
              </div>
            </TableCell>
            <TableCell>{formatBytes(c.size)}</TableCell>
            <TableCell>{formatCount(c.fileCount)}</TableCell>
            <TableCell>{shareText(c.size, node.size)}</TableCell>
          </TableRow>
        ))}
      </TableBody>
    </Table>
  );
}

export function SizeMap({ tree, onOpen }: { tree: SizeTree; onOpen: (path: string) => void }) {
  const t = useShared();
  const { crumbs, node } = tree;
  return (
    <Section
      title="空间分布"
      label="空间分布"
      actions={
        <Button size="small" icon={<Icon name="fa-solid fa-folder-open" />} onClick={() => onOpen(crumbs[crumbs.length - 1].path)}>
          在文件管理器中显示
        </Button>
      }
    >
      <Breadcrumb aria-label="当前位置" data-testid="crumbs">
        {crumbs.map((c, i) => (
          <Fragment key={c.path}>
            <BreadcrumbItem>
              <BreadcrumbButton current={i === crumbs.length - 1} onClick={() => void tree.browse(crumbs.slice(0, i + 1))}>
                {c.name}
              </BreadcrumbButton>
            </BreadcrumbItem>
            {i < crumbs.length - 1 && <BreadcrumbDivider />}
          </Fragment>
        ))}
      </Breadcrumb>
      <ErrorNote title="无法读取此位置" text={tree.error} />
      {tree.loading && <Spinner size="tiny" label="正在读取…" />}
      {node && (
        <>
          <div className={t.figures} data-testid="node" data-path={node.path} data-size={node.size}>
            <span>
              大小 <span className={t.figure}>{formatBytes(node.size)}</span>
            </span>
            <span>
              文件 <span className={t.figure}>{formatCount(node.fileCount)}</span>
            </span>
          </div>
          <Treemap entries={node.children ?? []} onEnter={tree.enter} />
          <LevelTable node={node} onEnter={tree.enter} />
        </>
      )}
    </Section>
  );
}
