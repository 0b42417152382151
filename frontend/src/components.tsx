// Small pieces shared by the screens.
import { MessageBar, MessageBarBody, MessageBarTitle, makeStyles, tokens } from "@fluentui/react-components";
import type { ReactNode } from "react";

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

export function Section({ title, actions, children, label }: { title: ReactNode; actions?: ReactNode; children: ReactNode; label?: string }) {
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
