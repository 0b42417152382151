// Small pieces shared by the screens.
import { MessageBar, MessageBarBody, MessageBarTitle, makeStyles, tokens } from "@fluentui/react-components";
import type { ReactNode } from "react";

/** data-* attributes for the browser tests. */
type DataAttributes = { [name: `data-${string}`]: string | number | undefined };

const useStyles = makeStyles({
  icon: { width: "1.25em", textAlign: "center", display: "inline-block" },
  section: {
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusLarge,
    boxShadow: tokens.shadow4,
    padding: "16px 20px",
    display: "flex",
    flexDirection: "column",
    gap: "12px",
    minWidth: 0,
  },
  head: { display: "flex", alignItems: "center", gap: "12px", flexWrap: "wrap" },
  title: { fontSize: tokens.fontSizeBase400, fontWeight: tokens.fontWeightSemibold, margin: 0 },
  grow: { flexGrow: 1 },
  page: { display: "flex", flexDirection: "column", gap: "16px", maxWidth: "1200px", margin: "0 auto" },
  narrow: { maxWidth: "760px" },
  header: { display: "flex", alignItems: "flex-end", gap: "12px", flexWrap: "wrap" },
  titles: { display: "flex", flexDirection: "column", gap: "4px", flexGrow: 1 },
  h1: { fontSize: tokens.fontSizeBase600, fontWeight: tokens.fontWeightSemibold, margin: 0 },
  sub: { color: tokens.colorNeutralForeground3, margin: 0 },
});

/** An icon class of Font Awesome, as the program names it ("fa-solid fa-..."). */
export function Icon({ name, label }: { name: string; label?: string }) {
  const s = useStyles();
  return <i className={`${name} ${s.icon}`} aria-hidden={label ? undefined : true} aria-label={label} />;
}

/** A failed call's own text, where the call was made. */
export function ErrorNote({ title, text }: { title?: string; text: string | null }) {
  if (!text) return null;
  return (
    <MessageBar intent="error" role="alert">
      <MessageBarBody>
        {title && <MessageBarTitle>{title}</MessageBarTitle>}
        <span data-error-text>{text}</span>
      </MessageBarBody>
    </MessageBar>
  );
}

export function Section({
  title,
  actions,
  children,
  label,
}: {
  title: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  label?: string;
}) {
  const s = useStyles();
  return (
    <section className={s.section} aria-label={label}>
      <div className={s.head}>
        <h2 className={s.title}>{title}</h2>
        <span className={s.grow} />
        {actions}
      </div>
      {children}
    </section>
  );
}

/** A screen: its title with an optional line under it and actions beside it, then its content.
 * Forms and single columns take the narrow width. */
export function Screen({
  title,
  subtitle,
  actions,
  narrow,
  children,
  ...data
}: {
  title: string;
  subtitle?: ReactNode;
  actions?: ReactNode;
  narrow?: boolean;
  children: ReactNode;
} & DataAttributes) {
  const s = useStyles();
  return (
    <div className={narrow ? `${s.page} ${s.narrow}` : s.page} {...data}>
      <header className={s.header}>
        <div className={s.titles}>
          <h1 className={s.h1}>{title}</h1>
          {subtitle && <p className={s.sub}>{subtitle}</p>}
        </div>
        {actions}
      </header>
      {children}
    </div>
  );
}
