// The documentation view: what the broker offers and where.
import { lang } from "../i18n";
import { useWatch } from "../store";

const API = [
  ["GET /api/v1/status", "broker status and rates", "代理状态与速率"],
  ["GET /api/v1/topics", "topics with rates and types", "话题、速率与类型"],
  ["GET /api/v1/topics/{name}", "one topic", "单个话题"],
  ["GET /api/v1/services", "services with workers and calls", "服务、工作者与调用"],
  ["GET /api/v1/actions", "actions with runs", "动作与执行"],
  ["GET /api/v1/topology", "nodes, endpoints and their edges", "节点、端点与连线"],
  ["GET /api/v1/events", "live event stream (server-sent events)", "实时事件流（SSE）"],
  ["GET /api/v1/discover", "the broker's endpoints for clients", "供客户端使用的代理端点"],
  ["WS /ws", "WebSocket RPC gateway: subscribe, publish, call, goals", "WebSocket RPC 网关：订阅、发布、调用、目标"],
];

export function DocsView() {
  const zh = useWatch(lang) === "zh";
  return (
    <div class="docs card" data-testid="docs">
      <h2>{zh ? "文档" : "Documentation"}</h2>
      <p>
        {zh
          ? "代理在一个总线上承载消息（发布/订阅）、服务（请求/应答）和动作（带反馈、结果与取消的目标）。本控制台通过 WebSocket 网关订阅 /korvane/ 下的控制台话题，每秒更新一次。"
          : "The broker hosts a message bus (publish/subscribe), a service bus (request/reply) and an action bus (goals with feedback, result and cancel). This console subscribes to the console topics under /korvane/ through the WebSocket gateway and updates about once a second."}
      </p>
      <h3>{zh ? "HTTP 接口" : "HTTP interface"}</h3>
      <table class="grid">
        <tbody>
          {API.map(([route, en, cn]) => (
            <tr key={route}>
              <td class="name mono">{route}</td>
              <td>{zh ? cn : en}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3>{zh ? "节点注册" : "Node registration"}</h3>
      <p>
        {zh
          ? "节点通过调用 /korvane/topology/register 注册其端点，每 10 秒刷新一次；30 秒未刷新的端点会过期。"
          : "Nodes register their endpoints by calling /korvane/topology/register and refresh them every 10 s; an endpoint not refreshed within 30 s expires."}
      </p>
    </div>
  );
}
