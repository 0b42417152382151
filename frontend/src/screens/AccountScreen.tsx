// The cloud account: log in or register; once logged in, the profile, its editing, the password
// and feedback. A login lasts across restarts (the program keeps it); logging in with another
// account replaces it.
import {
  Button,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  Radio,
  RadioGroup,
  Spinner,
  Tab,
  TabList,
  Textarea,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { useCallback, useEffect, useState, type FormEvent, type ReactNode } from "react";
import { call, errorText } from "../lib/bridge";
import { FEEDBACK_CATEGORIES, currentUser, deviceId } from "../lib/account";
import type { User } from "../lib/types";
import { ErrorNote, Icon, Screen, Section } from "../components";

const useStyles = makeStyles({
  form: { display: "flex", flexDirection: "column", gap: "14px" },
  row: { display: "grid", gridTemplateColumns: "repeat(2, minmax(0, 1fr))", gap: "14px", alignItems: "start" },
  actions: { display: "flex", gap: "8px", alignItems: "center" },
  facts: { display: "grid", gridTemplateColumns: "max-content 1fr", columnGap: "20px", rowGap: "6px", margin: 0 },
  factName: { color: tokens.colorNeutralForeground3 },
  factValue: { margin: 0, overflowWrap: "anywhere" },
  error: { whiteSpace: "pre-line" },
});

/** A form's outcome under it: the call's own error text, or a short note of success. */
function Outcome({ error, done, title }: { error: string | null; done: string | null; title: string }) {
  const s = useStyles();
  return (
    <>
      {error && (
        <div className={s.error}>
          <ErrorNote title={title} text={error} />
        </div>
      )}
      {done && (
        <MessageBar intent="success" role="status">
          <MessageBarBody>{done}</MessageBarBody>
        </MessageBar>
      )}
    </>
  );
}

/** Runs a form's call, keeping its busy state, error text and success note. */
function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = useCallback(async (work: () => Promise<string | null>) => {
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      setDone(await work());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, done, run, setError };
}

function Form({ onSubmit, children, label }: { onSubmit: () => void; children: ReactNode; label: string }) {
  const s = useStyles();
  return (
    <form
      className={s.form}
      aria-label={label}
      // The program and the service check the fields and say what is wrong in their own words.
      noValidate
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  );
}

function LoginForm({ initialName, onLoggedIn }: { initialName: string; onLoggedIn: (u: User) => void }) {
  const s = useStyles();
  const [username, setUsername] = useState(initialName);
  const [password, setPassword] = useState("");
  const f = useSubmit();
  useEffect(() => setUsername(initialName), [initialName]);
  const submit = () =>
    f.run(async () => {
      const answer = await call("user", "Login", { username, password, deviceId: await deviceId() });
      setPassword("");
      onLoggedIn(answer.user);
      return null;
    });
  return (
    <Form label="登录" onSubmit={submit}>
      <Field label="用户名">
        <Input value={username} onChange={(_, d) => setUsername(d.value)} autoComplete="username" />
      </Field>
      <Field label="密码">
        <Input type="password" value={password} onChange={(_, d) => setPassword(d.value)} autoComplete="current-password" />
      </Field>
      <div className={s.actions}>
        <Button appearance="primary" type="submit" disabled={f.busy} icon={<Icon name="fa-solid fa-right-to-bracket" />}>
          登录
        </Button>
        {f.busy && <Spinner size="tiny" label="正在登录…" />}
      </div>
      <Outcome title="登录失败" error={f.error} done={f.done} />
    </Form>
  );
}

function RegisterForm({ onRegistered }: { onRegistered: (username: string) => void }) {
  const s = useStyles();
  const [v, setV] = useState({ username: "", email: "", phone: "", password: "", confirm: "" });
  const f = useSubmit();
  const set = (k: keyof typeof v) => (_: unknown, d: { value: string }) => setV((o) => ({ ...o, [k]: d.value }));
  const submit = () =>
    f.run(async () => {
      if (v.password !== v.confirm) throw new Error("两次输入的密码不一致");
      await call("user", "Register", {
        username: v.username,
        email: v.email,
        password: v.password,
        phone: v.phone,
        deviceId: await deviceId(),
        avatar: "",
      });
      onRegistered(v.username);
      return null;
    });
  return (
    <Form label="注册" onSubmit={submit}>
      <Field label="用户名" required>
        <Input value={v.username} onChange={set("username")} autoComplete="username" />
      </Field>
      <div className={s.row}>
        <Field label="电子邮箱">
          <Input type="email" value={v.email} onChange={set("email")} autoComplete="email" />
        </Field>
        <Field label="手机号">
          <Input type="tel" value={v.phone} onChange={set("phone")} autoComplete="tel" />
        </Field>
      </div>
      <div className={s.row}>
        <Field label="密码" required hint="6 至 18 个字节（一个汉字算 3 个字节）">
          <Input type="password" value={v.password} onChange={set("password")} autoComplete="new-password" />
        </Field>
        <Field label="确认密码" required>
          <Input type="password" value={v.confirm} onChange={set("confirm")} autoComplete="new-password" />
        </Field>
      </div>
      <div className={s.actions}>
        <Button appearance="primary" type="submit" disabled={f.busy} icon={<Icon name="fa-solid fa-user-plus" />}>
          注册
        </Button>
        {f.busy && <Spinner size="tiny" label="正在注册…" />}
      </div>
      <Outcome title="注册失败" error={f.error} done={f.done} />
    </Form>
  );
}

function SignIn({ note, onLoggedIn }: { note: string | null; onLoggedIn: (u: User) => void }) {
  const [tab, setTab] = useState<"login" | "register">("login");
  const [name, setName] = useState("");
  const [registered, setRegistered] = useState(false);
  return (
    <Section title="登录云账号" label="登录云账号">
      <ErrorNote title="无法读取账号" text={note} />
      <TabList selectedValue={tab} onTabSelect={(_, d) => setTab(d.value as "login" | "register")}>
        <Tab value="login">登录</Tab>
        <Tab value="register">注册新账号</Tab>
      </TabList>
      {registered && tab === "login" && (
        <MessageBar intent="success" role="status">
          <MessageBarBody>注册成功，请登录。</MessageBarBody>
        </MessageBar>
      )}
      {tab === "login" ? (
        <LoginForm initialName={name} onLoggedIn={onLoggedIn} />
      ) : (
        <RegisterForm
          onRegistered={(username) => {
            setName(username);
            setRegistered(true);
            setTab("login");
          }}
        />
      )}
    </Section>
  );
}

function ProfileFacts({ user }: { user: User }) {
  const s = useStyles();
  const rows: [string, string][] = [
    ["用户名", user.username],
    ["电子邮箱", user.email || "—"],
    ["手机号", user.phone || "—"],
    ["账号编号", user.id || "—"],
  ];
  return (
    <dl className={s.facts} aria-label="账号信息">
      {rows.map(([k, val]) => (
        <div key={k} style={{ display: "contents" }}>
          <dt className={s.factName}>{k}</dt>
          <dd className={s.factValue} data-fact={k}>
            {val}
          </dd>
        </div>
      ))}
    </dl>
  );
}

function ProfileForm({ user, onSaved }: { user: User; onSaved: (u: User) => void }) {
  const s = useStyles();
  const [v, setV] = useState({ username: user.username, email: user.email, phone: user.phone, avatar: user.avatar });
  const f = useSubmit();
  useEffect(() => setV({ username: user.username, email: user.email, phone: user.phone, avatar: user.avatar }), [user]);
  const set = (k: keyof typeof v) => (_: unknown, d: { value: string }) => setV((o) => ({ ...o, [k]: d.value }));
  const submit = () =>
    f.run(async () => {
      const u = await call("user", "UpdateProfile", { userId: user.id, ...v });
      onSaved(u);
      return "资料已保存。";
    });
  return (
    <Form label="编辑资料" onSubmit={submit}>
      <div className={s.row}>
        <Field label="用户名">
          <Input value={v.username} onChange={set("username")} />
        </Field>
        <Field label="电子邮箱">
          <Input type="email" value={v.email} onChange={set("email")} />
        </Field>
        <Field label="手机号">
          <Input type="tel" value={v.phone} onChange={set("phone")} />
        </Field>
        <Field label="头像地址">
          <Input type="url" value={v.avatar} onChange={set("avatar")} />
        </Field>
      </div>
      <div className={s.actions}>
        <Button appearance="primary" type="submit" disabled={f.busy}>
          保存资料
        </Button>
      </div>
      <Outcome title="保存失败" error={f.error} done={f.done} />
    </Form>
  );
}

function PasswordForm({ user }: { user: User }) {
  const s = useStyles();
  const [v, setV] = useState({ current: "", next: "", confirm: "" });
  const f = useSubmit();
  const set = (k: keyof typeof v) => (_: unknown, d: { value: string }) => setV((o) => ({ ...o, [k]: d.value }));
  const submit = () =>
    f.run(async () => {
      if (v.next !== v.confirm) throw new Error("两次输入的新密码不一致");
      await call("user", "ChangePassword", { userId: user.id, currentPassword: v.current, newPassword: v.next });
      setV({ current: "", next: "", confirm: "" });
      return "密码已修改。";
    });
  return (
    <Form label="修改密码" onSubmit={submit}>
      <Field label="当前密码">
        <Input type="password" value={v.current} onChange={set("current")} autoComplete="current-password" />
      </Field>
      <div className={s.row}>
        <Field label="新密码" hint="6 至 18 个字节（一个汉字算 3 个字节）">
          <Input type="password" value={v.next} onChange={set("next")} autoComplete="new-password" />
        </Field>
        <Field label="确认新密码">
          <Input type="password" value={v.confirm} onChange={set("confirm")} autoComplete="new-password" />
        </Field>
      </div>
      <div className={s.actions}>
        <Button appearance="primary" type="submit" disabled={f.busy}>
          修改密码
        </Button>
      </div>
      <Outcome title="修改失败" error={f.error} done={f.done} />
    </Form>
  );
}

function FeedbackForm({ user }: { user: User }) {
  const s = useStyles();
  const [category, setCategory] = useState("general");
  const [content, setContent] = useState("");
  const [contact, setContact] = useState(user.email);
  const f = useSubmit();
  const submit = () =>
    f.run(async () => {
      await call("feedback", "Submit", { userId: user.id, content, category, contact });
      setContent("");
      return "感谢你的反馈，已提交。";
    });
  return (
    <Form label="意见反馈" onSubmit={submit}>
      <Field label="类别">
        <RadioGroup layout="horizontal" value={category} onChange={(_, d) => setCategory(d.value)}>
          {FEEDBACK_CATEGORIES.map((c) => (
            <Radio key={c.value} value={c.value} label={c.label} />
          ))}
        </RadioGroup>
      </Field>
      <Field label="内容" required>
        <Textarea value={content} onChange={(_, d) => setContent(d.value)} resize="vertical" rows={4} />
      </Field>
      <Field label="联系方式" hint="选填，方便我们回复你">
        <Input value={contact} onChange={(_, d) => setContact(d.value)} />
      </Field>
      <div className={s.actions}>
        <Button appearance="primary" type="submit" disabled={f.busy || content.trim() === ""}>
          提交反馈
        </Button>
      </div>
      <Outcome title="提交失败" error={f.error} done={f.done} />
    </Form>
  );
}

type State = { kind: "loading" } | { kind: "out"; note: string | null } | { kind: "in"; user: User };

export function AccountScreen({ active }: { active: boolean }) {
  const s = useStyles();
  const [state, setState] = useState<State>({ kind: "loading" });
  const [switching, setSwitching] = useState(false);
  const [loaded, setLoaded] = useState(false);

  const load = useCallback(() => {
    setState({ kind: "loading" });
    currentUser()
      .then((u) => setState(u ? { kind: "in", user: u } : { kind: "out", note: null }))
      // Logged in, but the service cannot tell who: the user may log in again.
      .catch((e) => setState({ kind: "out", note: errorText(e) }));
  }, []);

  useEffect(() => {
    if (active && !loaded) {
      setLoaded(true);
      load();
    }
  }, [active, loaded, load]);

  const loggedIn = (u: User) => {
    setSwitching(false);
    setState({ kind: "in", user: u });
  };

  let body;
  if (state.kind === "loading") {
    body = <Spinner label="正在读取账号…" />;
  } else if (state.kind === "out" || switching) {
    body = (
      <>
        <SignIn note={state.kind === "out" ? state.note : null} onLoggedIn={loggedIn} />
        {switching && (
          <div className={s.actions}>
            <Button onClick={() => setSwitching(false)}>取消</Button>
          </div>
        )}
      </>
    );
  } else {
    const user = state.user;
    body = (
      <>
        <Section
          title="账号信息"
          label="账号信息"
          actions={
            <>
              <Button onClick={load} icon={<Icon name="fa-solid fa-rotate" />}>
                刷新
              </Button>
              <Button onClick={() => setSwitching(true)} icon={<Icon name="fa-solid fa-right-left" />}>
                切换账号
              </Button>
            </>
          }
        >
          <ProfileFacts user={user} />
          <MessageBar intent="info">
            <MessageBarBody>已登录。每次清理完成后，清理的文件数和释放的空间会上传到你的账号。</MessageBarBody>
          </MessageBar>
        </Section>
        <Section title="编辑资料" label="编辑资料">
          <ProfileForm user={user} onSaved={(u) => setState({ kind: "in", user: u })} />
        </Section>
        <Section title="修改密码" label="修改密码">
          <PasswordForm user={user} />
        </Section>
        <Section title="意见反馈" label="意见反馈">
          <FeedbackForm user={user} />
        </Section>
      </>
    );
  }
  return (
    <Screen title="云账号" narrow>
      {body}
    </Screen>
  );
}
